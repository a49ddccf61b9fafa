// Command line: argument count, usage text, product marker, output directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "fixture.h"
#include "runner.h"

using fixture::TempDir;
using runner::Result;

namespace {

// The tests compare the whole of standard output with this text, so the trailing blanks and the
// lines made of blanks alone count too. An empty `name` leaves the four spaces of the two
// separators side by side.
std::string usageText(const std::string &name)
{
    return "[Usage]  " + name +
           "  fts_l1b_file  out_dir\n"
           "\n"
           "    fts_l1b_file ... DUVEK-FTS Level-1B ファイル \n"
           "    out_dir ........ 各種出力ファイルの出力先ディレクトリ \n"
           "    \n"
           "    このプログラムでは、FTS L1B ファイル(HDF5)を読み込み、\n"
           "    CAMデータをJPEG形式でダンプする。\n"
           "    \n";
}

// A product with no points: the reading stage succeeds and nothing is dumped.
bool writeEmptyProduct(const std::string &path)
{
    return fixture::writeProduct(path, fixture::camDatasets(fixture::makeCam({})));
}

// All that a successful run prints for a product without points. The tests compare it for
// equality, so a single "iPoints" line after it would fail them.
const std::string kFourOpened = fixture::openedLines();

} // namespace

TEST(CommandLine, WrongArgumentCountPrintsUsageOnly)
{
    // `argv` is passed whole, program name included, so the proper call would have three entries
    // and the cases have zero, one, two or four. `shown` is what follows the last slash of the
    // first entry: "./bin/tool" gives "tool", and "dir/" gives an empty name.
    struct Case {
        const char *what;
        std::vector<std::string> argv;
        std::string shown;
    };
    const Case cases[] = {
        {"no arguments", {"fts_cam_dump"}, "fts_cam_dump"},
        {"one argument", {"./bin/tool", "VORNEDFTS_missing.h5"}, "tool"},
        {"three arguments",
         {"/opt/x/fts_cam_dump", "VORNEDFTS_missing.h5", "out", "x"},
         "fts_cam_dump"},
        {"name ending in a slash", {"dir/", "a"}, ""},
        {"empty name", {""}, ""},
        {"empty argument vector", {}, ""},
    };
    for (const Case &c : cases) {
        Result r = runner::runArgv(c.argv);
        EXPECT_EQ(r.status, 10) << c.what;
        EXPECT_EQ(r.out, usageText(c.shown)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

// The marker must match in case and without a break: "vornedfts" and "VORNED_FTS" both fail. The
// temporary directory's own path must not hold it either, since the check covers the whole path.
TEST(CommandLine, PathWithoutMarkerIsRefusedUnopened)
{
    TempDir tmp;
    // Valid products, so that only the marker decides.
    const std::string names[] = {"product.h5", "vornedfts.h5", "VORNED_FTS.h5"};
    for (const std::string &name : names) {
        ASSERT_TRUE(writeEmptyProduct(tmp / name));
        Result r = runner::run({tmp / name, tmp.path()});
        EXPECT_EQ(r.status, 30) << name;
        // A run that got as far as the datasets would print the opened lines here, as the next
        // test shows for the same kind of product.
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "[ERROR] specified file is not FTS L1B data.\n   file : \"" +
                             (tmp / name) + "\"\n")
            << name;
    }
}

// The file name "product.h5" is refused by the test above; here the directory name alone supplies
// the marker.
TEST(CommandLine, MarkerInDirectoryPartIsEnough)
{
    TempDir tmp;
    std::string dir = tmp / "VORNEDFTS_products";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(writeEmptyProduct(dir + "/product.h5"));
    Result r = runner::run({dir + "/product.h5", tmp.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFourOpened);
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, UnreadableProductFailsInReadingStage)
{
    TempDir tmp;
    ASSERT_TRUE(fixture::writeFile(tmp / "VORNEDFTS_text.h5", "this is not an HDF5 file\n"));
    // Nothing at the path, a file that is not HDF5, and a directory. Each name carries the marker,
    // so the run gets past that check and fails at H5Fopen().
    const std::string paths[] = {tmp / "VORNEDFTS_missing.h5", tmp / "VORNEDFTS_text.h5",
                                 tmp.path() + "/VORNEDFTS_dir_is_not_a_file"};
    ASSERT_EQ(mkdir(paths[2].c_str(), 0755), 0);
    for (const std::string &path : paths) {
        Result r = runner::run({path, tmp.path()});
        EXPECT_EQ(r.status, 40) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(runner::toolErrLines(r.err),
                  fixture::readFailureLines({"[ERROR] H5Fopen() failure."}, path))
            << path;
        // The library's own report comes first.
        EXPECT_EQ(r.err.rfind("HDF5-DIAG", 0), 0u) << path;
    }
}

TEST(CommandLine, OutputDirectoryThatCannotBeUsedIsRefusedBeforeReading)
{
    struct Case {
        std::string out_dir;
        std::string message;
    };
    // 4096 is the first length refused and 10000 lies well beyond it; the message must give the
    // real length in both.
    const Case cases[] = {
        {"", "[ERROR] output directory is an empty string.\n"},
        {std::string(4096, 'd'),
         "[ERROR] output directory path is too long (4096 bytes, at most 4095).\n"},
        {std::string(10000, 'd'),
         "[ERROR] output directory path is too long (10000 bytes, at most 4095).\n"},
    };
    TempDir tmp;
    for (const Case &c : cases) {
        // The product does not exist: a read attempt would show in stderr.
        Result r = runner::run({tmp / "VORNEDFTS_missing.h5", c.out_dir});
        EXPECT_EQ(r.status, 40) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        // Equality with the one message also rules out an HDF5 report, which opening the missing
        // product would have put on standard error.
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_TRUE(fixture::listDir(tmp.path()).empty());
}

// The longest length let through, one below the refused 4096. No such directory exists, yet the
// run succeeds: the product has no points, so no file has to be created in it.
TEST(CommandLine, OutputDirectoryOfMaximumLengthIsAccepted)
{
    TempDir tmp;
    ASSERT_TRUE(writeEmptyProduct(tmp / "VORNEDFTS.h5"));
    Result r = runner::run({tmp / "VORNEDFTS.h5", std::string(4095, 'd')});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFourOpened);
    EXPECT_EQ(r.err, "");
}

// FTS_CAM_DUMP_SHOW_CONFINEMENT=1 has a run say what confinement took
// effect, in one line on standard error before anything else; its standard
// output and status stay as they are.  Unset or any other value, it says
// nothing.
TEST(CommandLine, ConfinementIsShownOnStandardErrorOnlyWhenAsked)
{
    struct Case {
        const char *value; // null: unset
        bool shown;
    };
    const Case cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true},
    };
    TempDir tmp;
    ASSERT_TRUE(writeEmptyProduct(tmp / "VORNEDFTS.h5"));
    for (const Case &c : cases) {
        // Held by pointer because the unset case must construct nothing, while in the others the
        // object has to outlive the block that makes it and still be there during the run. It is
        // destroyed at the end of each pass, before the next case.
        std::unique_ptr<fixture::ScopedEnv> env;
        if (c.value != nullptr) {
            env.reset(new fixture::ScopedEnv("FTS_CAM_DUMP_SHOW_CONFINEMENT", c.value));
        }
        Result r = runner::run({tmp / "VORNEDFTS.h5", tmp.path()});
        std::string what = c.value != nullptr ? c.value : "unset";
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, kFourOpened) << what;
        if (c.shown) {
            // The size test comes first so that back() is not called on an empty string. The final
            // newline is cut off and all the rest is matched, not just its first line.
            EXPECT_TRUE(r.err.size() > 1 && r.err.back() == '\n' &&
                        fixture::isConfinementLine(r.err.substr(0, r.err.size() - 1)))
                << what << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << what;
        }
    }
}
