// fts_cam_dump_all: black-box runs of the built command against
// fts_cam_dump, and the logic of its own (output names, the status file's
// lines, the command line, shared output paths).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "archive_fixture.h"
#include "archive_list.h"
#include "archive_state.h"
#include "claims.h"
#include "dump_all.h"
#include "fixture.h"
#include "journal.h"
#include "read_fts_dataset.h"
#include "runner.h"
#include "status_line.h"

using archive_fixture::camLengths;
using archive_fixture::makeDirs;
using archive_fixture::writeCam;
using fixture::TempDir;
using runner::Result;

namespace {

const std::string kAll = FTS_CAM_DUMP_ALL_BIN;
const std::string kOne = FTS_CAM_DUMP_BIN;

// A product whose numPoints is `n` and that holds no image.
bool writeCount(const std::string &path, int32_t n)
{
    fixture::CamProduct p = fixture::makeCam({});
    p.numPoints.assign(1, n);
    return fixture::writeProduct(path, fixture::camDatasets(p));
}

bool copyFile(const std::string &from, const std::string &to)
{
    return fixture::writeFile(to, fixture::readFile(from));
}

// A broken product that is still an HDF5 file (a folder gives it): the
// first half of one, which the library fails to open.
bool writeBroken(const std::string &path)
{
    if (!writeCam(path + ".whole", 4, 99)) {
        return false;
    }
    std::string whole = fixture::readFile(path + ".whole");
    unlink((path + ".whole").c_str());
    return fixture::writeFile(path, whole.substr(0, whole.size() / 2));
}

// The lines of status.txt expected for `entries` (status, name) pairs: as
// the command writes them, sorted by name byte by byte.
std::string statusText(std::vector<std::pair<std::string, int>> entries)
{
    std::sort(entries.begin(), entries.end());
    std::string s;
    for (const auto &e : entries) {
        s += formatStatusLine(e.second, e.first.data(), e.first.size());
    }
    return s;
}

// The command's last line on standard error, less its closing time.
std::string summaryOf(const std::string &err)
{
    std::vector<std::string> l = runner::lines(err);
    if (l.empty()) {
        return "";
    }
    std::string last = l.back();
    size_t cut = last.rfind(", ");
    return cut == std::string::npos ? last : last.substr(0, cut);
}

// A text of the command kept beside the tests (tests/cli/).
std::string cliText(const std::string &name)
{
    return fixture::readFile(std::string(FTS_TEST_CLI_DIR) + "/" + name);
}

// `text` with each `@NAME@` of `values` replaced by its value.
std::string filledIn(std::string text, const std::vector<std::pair<std::string, uint64_t>> &values)
{
    for (const auto &v : values) {
        size_t at;
        while ((at = text.find("@" + v.first + "@")) != std::string::npos) {
            text.replace(at, v.first.size() + 2, std::to_string(v.second));
        }
    }
    return text;
}

// The command's closing line less its time (tests/cli/closing.txt), for
// these counts.
std::string closingLine(size_t products, size_t ok, size_t failed, size_t skipped, size_t claimed,
                        size_t not_started, uint64_t images, uint64_t bytes)
{
    std::string line = filledIn(cliText("closing.txt"), {{"PRODUCTS", products},
                                                         {"OK", ok},
                                                         {"FAILED", failed},
                                                         {"SKIPPED", skipped},
                                                         {"CLAIMED", claimed},
                                                         {"NOT_STARTED", not_started},
                                                         {"IMAGES", images},
                                                         {"BYTES", bytes}});
    return line.substr(0, line.find('\n'));
}

// A log less a sanitizer's report of a crash ("AddressSanitizer:DEADLYSIGNAL"
// to its "==<pid>==ABORTING"), which names process ids and addresses that
// differ from run to run; everything else is kept as it is.
std::string withoutSanitizerReport(const std::string &log)
{
    std::string kept;
    bool inside = false;
    for (const std::string &l : runner::lines(log)) {
        if (l == "AddressSanitizer:DEADLYSIGNAL") {
            inside = true;
        }
        if (!inside) {
            kept += l + "\n";
        }
        if (inside && l.find("==ABORTING") != std::string::npos) {
            inside = false;
        }
    }
    return kept;
}

// A product's log less its first line, which must be the line that says
// what confinement took effect (as fts_cam_dump says it on standard error
// when asked).
std::string withoutConfinementLine(const std::string &log)
{
    size_t nl = log.find('\n');
    std::string first = log.substr(0, nl);
    EXPECT_TRUE(fixture::isConfinementLine(first)) << log;
    return nl == std::string::npos ? "" : log.substr(nl + 1);
}

// Every file in `a` is in `b` with the same bytes, and the reverse.
void expectSameFolder(const std::string &a, const std::string &b, const std::string &what)
{
    std::vector<std::string> names = fixture::listDir(a);
    EXPECT_EQ(names, fixture::listDir(b)) << what;
    for (const std::string &n : names) {
        EXPECT_EQ(fixture::readFile(a + "/" + n), fixture::readFile(b + "/" + n)) << what << n;
    }
}

// Products of an archive, with their output names below OUT_ROOT.
struct Entry {
    std::string name;
    std::string out;
};

// A product of `n` images of `bytes` bytes each, stems unique by `seed`:
// larger than a small file-size limit lets through.
bool writeLarge(const std::string &path, size_t n, int32_t bytes, uint32_t seed)
{
    return fixture::writeProduct(
        path, fixture::camDatasets(fixture::makeCam(std::vector<int32_t>(n, bytes), seed)));
}

// The command run with its files limited to `bytes` (RLIMIT_FSIZE), and no
// core files: a worker writing a larger image fails (EFBIG).
std::vector<std::string> limited(const std::string &bytes, std::vector<std::string> args)
{
    std::vector<std::string> all = {"--fsize=" + bytes, "--core=0", "--", kAll};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}
const std::string kPrlimit = "/usr/bin/prlimit";

// The preloaded library of hold_worker.cpp, set up for the commands run
// while this lives: it holds the worker of the product whose output name is
// `out` at the start of its run (At::Worker; At::WorkerWithoutLink closes
// its link to the parent first), or the command right after that product's
// folder was exchanged into place (At::Move), until release().
class Hold {
  public:
    enum class At { Worker, WorkerWithoutLink, Move };
    Hold(At at, const std::string &out)
        : dir_var_("FTS_HOLD_DIR", dir_.path().c_str()),
          preload_("LD_PRELOAD", FTS_HOLD_WORKER_LIB),
          // The sanitizer build: its runtime comes after the preloaded
          // library.
          asan_("ASAN_OPTIONS", "verify_asan_link_order=0")
    {
        if (at == At::Move) {
            what_.reset(new fixture::ScopedEnv("FTS_HOLD_MOVE", out.c_str()));
        } else {
            std::string log = workName(out.data(), out.size()) + ".log";
            what_.reset(new fixture::ScopedEnv("FTS_HOLD_LOG", log.c_str()));
        }
        if (at == At::WorkerWithoutLink) {
            close_.reset(new fixture::ScopedEnv("FTS_HOLD_CLOSE_LINK", "1"));
        }
    }
    // The process held, once it holds (0 if it did not within a minute, or
    // `command` ended first).
    pid_t held(pid_t command)
    {
        pid_t pid = 0;
        fixture::awaitTrue([&] {
            std::ifstream in(dir_ / "held");
            return (bool)(in >> pid) || !fixture::alive(command);
        });
        return pid;
    }
    void release()
    {
        EXPECT_TRUE(fixture::writeFile(dir_ / "release", ""));
    }

  private:
    TempDir dir_;
    fixture::ScopedEnv dir_var_;
    fixture::ScopedEnv preload_;
    fixture::ScopedEnv asan_;
    std::unique_ptr<fixture::ScopedEnv> what_;
    std::unique_ptr<fixture::ScopedEnv> close_;
};

// The CPU time (user and system) process `pid` has used, in seconds.
double cpuSeconds(pid_t pid)
{
    std::string stat = fixture::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(at + 2));
    std::string f;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // State, then fields 4 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; i++) {
        fields >> f;
    }
    fields >> utime >> stime;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

} // namespace

// ------------------------------------------------------------------ whole runs

// Over one mixed archive, each product's images, log and status are those
// fts_cam_dump leaves for it with `>log 2>&1`: good and broken products,
// truncated, no points, a crash inside the library, names with spaces,
// quotes and a newline, one name in two folders, one without the marker.
TEST(ArchiveCommand, EachProductEndsExactlyAsTheSingleCommandLeavesIt)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    ASSERT_TRUE(makeDirs(arch + "/sub/deeper") && makeDirs(tmp / "named"));
    std::vector<Entry> entries;
    auto add = [&](const std::string &rel, const std::string &out) {
        entries.push_back({arch + "/" + rel, out});
    };

    ASSERT_TRUE(writeCam(arch + "/a_VORNEDFTS.h5", 3, 1));
    add("a_VORNEDFTS.h5", "a_VORNEDFTS");
    ASSERT_TRUE(writeCam(arch + "/sub/a_VORNEDFTS.h5", 5, 2));
    add("sub/a_VORNEDFTS.h5", "sub/a_VORNEDFTS");
    ASSERT_TRUE(writeCam(arch + "/sub/deeper/with space 'and' \"quotes\" VORNEDFTS.h5", 2, 3));
    add("sub/deeper/with space 'and' \"quotes\" VORNEDFTS.h5",
        "sub/deeper/with space 'and' \"quotes\" VORNEDFTS");
    ASSERT_TRUE(writeCam(arch + "/new\nline_VORNEDFTS.h5", 1, 4));
    add("new\nline_VORNEDFTS.h5", "new\nline_VORNEDFTS");
    ASSERT_TRUE(writeCount(arch + "/zero_VORNEDFTS.h5", 0));
    add("zero_VORNEDFTS.h5", "zero_VORNEDFTS");
    ASSERT_TRUE(writeCount(arch + "/negative_VORNEDFTS.h5", -4));
    add("negative_VORNEDFTS.h5", "negative_VORNEDFTS");
    // Not a product of the folder: not an HDF5 file (a sidecar, say).
    // Named, the same bytes are a product, which fails.
    ASSERT_TRUE(fixture::writeFile(arch + "/garbage_VORNEDFTS.h5", "not a product\n"));
    ASSERT_TRUE(fixture::writeFile(tmp / "named/garbage_VORNEDFTS.h5", "not a product\n"));
    entries.push_back({tmp / "named/garbage_VORNEDFTS.h5", "garbage_VORNEDFTS"});
    ASSERT_TRUE(writeCam(tmp / "whole.h5", 4, 5));
    std::string whole = fixture::readFile(tmp / "whole.h5");
    ASSERT_TRUE(fixture::writeFile(arch + "/cut_VORNEDFTS.h5", whole.substr(0, whole.size() / 2)));
    add("cut_VORNEDFTS.h5", "cut_VORNEDFTS");
    ASSERT_TRUE(copyFile(FTS_TEST_DATA_DIR "/VORNEDFTS_local_heap_undefined_address.h5",
                         arch + "/crash_VORNEDFTS.h5"));
    add("crash_VORNEDFTS.h5", "crash_VORNEDFTS");
    ASSERT_TRUE(copyFile(FTS_TEST_DATA_DIR "/VORNEDFTS_bad_header_checksum.h5",
                         arch + "/sub/checksum_VORNEDFTS.h5"));
    add("sub/checksum_VORNEDFTS.h5", "sub/checksum_VORNEDFTS");
    // Not a product of the folder: no marker in its name.
    ASSERT_TRUE(writeCam(arch + "/unmarked.h5", 2, 6));
    // Named: one without the marker (refused by the single command), one with.
    ASSERT_TRUE(writeCam(tmp / "named/plain.h5", 2, 7));
    entries.push_back({tmp / "named/plain.h5", "plain"});
    ASSERT_TRUE(writeCam(tmp / "named/x_VORNEDFTS.tar.h5", 2, 8));
    entries.push_back({tmp / "named/x_VORNEDFTS.tar.h5", "x_VORNEDFTS.tar"});

    const std::string out = tmp / "out";
    Result r = runner::runProgram(kAll, {"-j", "3", out, arch + "/", tmp / "named/plain.h5",
                                         tmp / "named/x_VORNEDFTS.tar.h5",
                                         tmp / "named/garbage_VORNEDFTS.h5"});
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(runner::lines(r.err).front(),
              "fts_cam_dump_all: 1 file with the marker is not an HDF5 file and was passed over: " +
                  arch + "/garbage_VORNEDFTS.h5.");

    // The single command says what confinement took effect, as each
    // worker says it in its product's log.
    fixture::ScopedEnv show("FTS_CAM_DUMP_SHOW_CONFINEMENT", "1");
    const std::string one = tmp / "single";
    std::vector<std::pair<std::string, int>> statuses;
    int failed = 0;
    size_t images = 0;
    size_t bytes = 0;
    for (const Entry &e : entries) {
        std::string dir = one + "/" + e.out;
        ASSERT_TRUE(makeDirs(dir));
        int status = runner::runToLog(kOne, {e.name, dir}, dir + ".log");
        statuses.push_back({e.name, status});
        failed += status != 0;
        for (const std::string &f : fixture::listDir(dir)) {
            images++;
            bytes += fixture::readFile(dir + "/" + f).size();
        }
        EXPECT_EQ(withoutSanitizerReport(fixture::readFile(out + "/" + e.out + ".log")),
                  withoutSanitizerReport(fixture::readFile(dir + ".log")))
            << e.name;
        expectSameFolder(out + "/" + e.out, dir, e.name);
    }
    EXPECT_EQ(fixture::readFile(out + "/status.txt"), statusText(statuses));
    EXPECT_EQ(summaryOf(r.err),
              closingLine(entries.size(), entries.size() - failed, failed, 0, 0, 0, images, bytes))
        << r.err;
    EXPECT_EQ(images, 13u);
    // No work folder or log is left behind.
    EXPECT_EQ(fixture::listDir(out + "/" STATE_DIR "/work"), std::vector<std::string>());
}

// A second run leaves alone what ended with 0 and has not changed; a
// product rewritten since, or every one with --force, is extracted afresh,
// and no image of the earlier extraction stays.
TEST(ArchiveCommand, RunningAgainExtractsOnlyWhatFailedOrChanged)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(arch));
    ASSERT_TRUE(writeCam(arch + "/a_VORNEDFTS.h5", 3, 1));
    ASSERT_TRUE(writeCam(arch + "/b_VORNEDFTS.h5", 4, 2));
    ASSERT_TRUE(writeBroken(arch + "/c_VORNEDFTS.h5"));

    Result r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 40) << r.err;
    std::string a_log = fixture::readFile(out + "/a_VORNEDFTS.log");
    ASSERT_TRUE(fixture::writeFile(out + "/a_VORNEDFTS.log", "kept"));
    // What is left to do is listed (see FailedProductsAreNamedAsTheyEnd).
    const std::string left = out + "/" STATE_DIR "/left";
    ASSERT_EQ(fixture::listDir(left).size(), 1u);
    EXPECT_EQ(fixture::readFile(left + "/" + fixture::listDir(left)[0]),
              arch + "/c_VORNEDFTS.h5\n");

    // Unchanged: only the failed product runs again.  A line of the record
    // spoiled by hand is told and passed over; the record is written anew
    // without it.  status.txt is only a view of the record: a line spoiled
    // there goes.
    const std::string records = out + "/" STATE_DIR "/records";
    ASSERT_TRUE(fixture::writeFile(records, fixture::readFile(records) + "spoiled\n"));
    ASSERT_TRUE(fixture::writeFile(out + "/status.txt",
                                   fixture::readFile(out + "/status.txt") + "spoiled\n"));
    r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 40) << r.err;
    ASSERT_EQ(runner::lines(r.err).size(), 3u) << r.err;
    EXPECT_EQ(runner::lines(r.err)[0],
              "fts_cam_dump_all: line 5 of .fts_cam_dump_all/records is not of its form; passed "
              "over.");
    EXPECT_EQ(runner::lines(r.err)[1], "fts_cam_dump_all: " + arch +
                                           "/c_VORNEDFTS.h5: status 40: [ERROR] H5Fopen() "
                                           "failure.; see " +
                                           out + "/c_VORNEDFTS.log");
    EXPECT_EQ(fixture::readFile(records).find("spoiled"), std::string::npos);
    EXPECT_EQ(fixture::readFile(out + "/status.txt").find("spoiled"), std::string::npos);
    EXPECT_EQ(summaryOf(r.err), closingLine(3, 0, 1, 2, 0, 0, 0, 0));
    EXPECT_EQ(fixture::readFile(out + "/a_VORNEDFTS.log"), "kept");

    // b rewritten with fewer points, c mended: both run, and b's folder
    // holds only the new images.
    ASSERT_TRUE(writeCam(arch + "/b_VORNEDFTS.h5", 2, 9));
    ASSERT_TRUE(writeCam(arch + "/c_VORNEDFTS.h5", 1, 3));
    r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryOf(r.err), closingLine(3, 2, 0, 1, 0, 0, 3, 148));
    fixture::expectImages(fixture::makeCam(camLengths(2, 9), 9), out + "/b_VORNEDFTS");
    // Nothing is left: the same command's list goes.
    EXPECT_EQ(fixture::listDir(left), std::vector<std::string>());

    // A missing output folder has its product extracted again; --force
    // extracts all.
    ASSERT_EQ(removeTree(AT_FDCWD, (out + "/c_VORNEDFTS").c_str()), 0);
    r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(summaryOf(r.err), closingLine(3, 1, 0, 2, 0, 0, 1, 43));
    r = runner::runProgram(kAll, {"--force", out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::readFile(out + "/a_VORNEDFTS.log"), a_log);
    EXPECT_EQ(fixture::readFile(out + "/status.txt"), statusText({{arch + "/a_VORNEDFTS.h5", 0},
                                                                  {arch + "/b_VORNEDFTS.h5", 0},
                                                                  {arch + "/c_VORNEDFTS.h5", 0}}));
}

// Products named in a list (lines, or NUL-separated from standard input)
// are named in status.txt as listed, like those of a folder; lines of
// products not in this run are kept.
TEST(ArchiveCommand, ListsAndFoldersNameProductsAlike)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(arch + "/sub"));
    ASSERT_TRUE(writeCam(arch + "/a_VORNEDFTS.h5", 1, 1));
    ASSERT_TRUE(writeCam(arch + "/sub/b_VORNEDFTS.h5", 1, 2));
    ASSERT_TRUE(fixture::writeFile(tmp / "list", arch + "/sub/b_VORNEDFTS.h5\n\n"));
    ASSERT_TRUE(fixture::writeFile(tmp / "list0", arch + "/a_VORNEDFTS.h5" + std::string(1, '\0')));

    Result r = runner::runProgram(kAll, {"--from", tmp / "list", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fixture::exists(out + "/b_VORNEDFTS/T000000000002000.jpg"));
    r = runner::runProgramWith(kAll, {out, "-0", "--from=-"}, tmp / "list0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::readFile(out + "/status.txt"),
              statusText({{arch + "/a_VORNEDFTS.h5", 0}, {arch + "/sub/b_VORNEDFTS.h5", 0}}));
    // Listed below --base, products take the output names the folder gives
    // them (a trailing slash or not), so that a run over the folder finds
    // them extracted; the root as the base keeps the whole path.
    const std::string out2 = tmp / "out2";
    ASSERT_TRUE(fixture::writeFile(tmp / "list2", arch + "/sub/b_VORNEDFTS.h5\n"));
    r = runner::runProgram(kAll, {"--base", arch + "/", "--from", tmp / "list2", out2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fixture::exists(out2 + "/sub/b_VORNEDFTS/T000000000002000.jpg"));
    EXPECT_TRUE(fixture::exists(out2 + "/sub/b_VORNEDFTS.log"));
    r = runner::runProgram(kAll, {out2, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryOf(r.err), closingLine(2, 1, 0, 1, 0, 0, 1, 41));
    r = runner::runProgram(kAll, {"--base=/", tmp / "out3", arch + "/a_VORNEDFTS.h5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fixture::exists(tmp / "out3" + arch + "/a_VORNEDFTS/T000000000001000.jpg"));
    // A folder reaches the same names.  OUT_ROOT inside it, whose logs
    // have the marker in their names, is passed over, run after run.
    for (int run = 0; run < 2; run++) {
        r = runner::runProgram(kAll, {arch + "/out", arch});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fixture::readFile(arch + "/out/status.txt"),
                  statusText({{arch + "/a_VORNEDFTS.h5", 0}, {arch + "/sub/b_VORNEDFTS.h5", 0}}));
    }
}

// Whatever is wrong with what the command line names is said, each path
// once, before anything runs; nothing is written.
TEST(ArchiveCommand, ProductsThatCannotBeTakenAreRefusedBeforeAnyRuns)
{
    TempDir tmp;
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(tmp / "one") && makeDirs(tmp / "two") && makeDirs(tmp / "empty"));
    ASSERT_TRUE(writeCam(tmp / "one/x_VORNEDFTS.h5", 1, 1));
    ASSERT_TRUE(writeCam(tmp / "two/x_VORNEDFTS.h5", 1, 2));
    ASSERT_TRUE(writeCam(tmp / "y_VORNEDFTS.h5", 1, 3));
    ASSERT_TRUE(writeCam(tmp / "y_VORNEDFTS.log.h5", 1, 4));
    ASSERT_TRUE(writeCam(tmp / "status.txt.h5", 1, 5));
    ASSERT_TRUE(fixture::writeFile(tmp / "list", tmp / "missing.h5\n" + tmp / "one" + "\n"));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const std::string q = "fts_cam_dump_all: ";
    const Case cases[] = {
        {{out, tmp / "one/x_VORNEDFTS.h5", tmp / "two/x_VORNEDFTS.h5"},
         {q + tmp / "one/x_VORNEDFTS.h5" + " and " + tmp / "two/x_VORNEDFTS.h5" +
          " would share the output " + out + "/x_VORNEDFTS."}},
        {{out, tmp / "y_VORNEDFTS.h5", tmp / "y_VORNEDFTS.log.h5"},
         {q + tmp / "y_VORNEDFTS.h5" + " and " + tmp / "y_VORNEDFTS.log.h5" +
          " would share the output " + out + "/y_VORNEDFTS.log."}},
        {{out, tmp / "status.txt.h5"},
         {q + tmp / "status.txt.h5" +
          " cannot be extracted: its output name status.txt is not one the command can write."}},
        {{out, "--from", tmp / "list", tmp / "nowhere"},
         {q + tmp / "nowhere" + ": No such file or directory.",
          q + tmp / "missing.h5" + ": No such file or directory; passed over.",
          q + tmp / "one" + ": not a regular file."}},
        {{out, "--base", tmp / "one", tmp / "one/x_VORNEDFTS.h5", tmp / "y_VORNEDFTS.h5"},
         {q + tmp / "y_VORNEDFTS.h5" + " does not lie below " + tmp / "one" + "."}},
        {{out, "--base", tmp / "one", tmp / "one/x_VORNEDFTS.h5", tmp / "one/../y_VORNEDFTS.h5",
          tmp / "one//x_VORNEDFTS.h5"},
         {q + tmp / "one/../y_VORNEDFTS.h5" +
              " cannot be extracted: its output name ../y_VORNEDFTS is not one the command can "
              "write.",
          q + tmp / "one//x_VORNEDFTS.h5" +
              " cannot be extracted: its output name /x_VORNEDFTS is not one the command can "
              "write."}},
        {{out, tmp / "empty", tmp / "y_VORNEDFTS.h5", tmp / "y_VORNEDFTS.h5"}, {}},
    };
    for (const Case &c : cases) {
        Result r = runner::runProgram(kAll, c.args);
        std::vector<std::string> want = c.lines;
        if (want.empty()) {
            // A folder without products is said so; the same product twice
            // is one product.
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(runner::lines(r.err).front(),
                      q + "no product in " + tmp / "empty" +
                          ": no HDF5 file below it, at any depth, has VORNEDFTS in its name.");
            continue;
        }
        want.push_back(q + "nothing was extracted.");
        EXPECT_EQ(r.status, 40) << c.lines[0];
        EXPECT_EQ(runner::lines(r.err), want);
        EXPECT_FALSE(fixture::exists(out)) << c.lines[0];
    }
}

// SIGINT starts no further product, ends the running one (reported in its
// log as fts_cam_dump reports it) and has status.txt written for the
// products that ended, keeping the lines of the others.  The worker held
// meanwhile is confined as fts_cam_dump's.
TEST(ArchiveCommand, InterruptedRunRecordsWhatEnded)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(arch));
    // The first product keeps its worker reading until a signal ends it.
    ASSERT_TRUE(copyFile(FTS_TEST_DATA_DIR "/VORNEDFTS_local_heap_free_list_loop.h5",
                         arch + "/p0_VORNEDFTS.h5"));
    ASSERT_TRUE(writeCam(arch + "/p1_VORNEDFTS.h5", 2, 1));
    ASSERT_TRUE(writeCam(arch + "/p2_VORNEDFTS.h5", 2, 2));
    ASSERT_EQ(runner::runProgram(kAll, {out, arch + "/p2_VORNEDFTS.h5"}).status, 0);
    ASSERT_TRUE(writeBroken(arch + "/p2_VORNEDFTS.h5"));

    Result r = runner::runProgramWith(kAll, {"-j1", out, arch}, "/dev/null", [](pid_t pid) {
        std::string children =
            "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        pid_t worker = 0;
        for (int i = 0; i < 10000 && worker == 0; i++) {
            std::ifstream in(children);
            if (!(in >> worker)) {
                worker = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        EXPECT_NE(worker, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The worker runs under the system-call filter, as fts_cam_dump's.
        std::string status = fixture::readFile("/proc/" + std::to_string(worker) + "/status");
        EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
        EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.status, 40) << r.err;
    std::vector<std::string> err = runner::lines(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_EQ(err[err.size() - 2],
              "fts_cam_dump_all: stopped by signal 2 (SIGINT); 2 products not started.");
    EXPECT_EQ(
        runner::toolErrLines(withoutConfinementLine(fixture::readFile(out + "/p0_VORNEDFTS.log"))),
        fixture::failureLines(
            {"[ERROR] the run was ended by signal 2 (SIGINT) while reading the product."},
            arch + "/p0_VORNEDFTS.h5"));
    EXPECT_EQ(fixture::readFile(out + "/status.txt"),
              statusText({{arch + "/p0_VORNEDFTS.h5", 40}, {arch + "/p2_VORNEDFTS.h5", 0}}));
}

// A product claimed by a run that is alive is left to it and said so; a
// claim left by a run that is gone is taken over.
TEST(ArchiveCommand, ClaimsOfLiveRunsAreLeftAndStaleOnesTaken)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(arch));
    ASSERT_TRUE(writeCam(arch + "/a_VORNEDFTS.h5", 1, 1));
    ASSERT_TRUE(writeCam(arch + "/b_VORNEDFTS.h5", 1, 2));
    const std::string work = out + "/" STATE_DIR "/work/" + workName("b_VORNEDFTS", 11);
    ASSERT_TRUE(makeDirs(work));
    int live = open((out + "/" STATE_DIR "/live").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_SH), 0);

    Result r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runner::lines(r.err).front(), "fts_cam_dump_all: " + arch +
                                                "/b_VORNEDFTS.h5 is being extracted by another "
                                                "run on " +
                                                out + "; left to it.");
    EXPECT_EQ(fixture::readFile(out + "/status.txt"), statusText({{arch + "/a_VORNEDFTS.h5", 0}}));
    EXPECT_TRUE(fixture::exists(work));

    close(live);
    r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::readFile(out + "/status.txt"),
              statusText({{arch + "/a_VORNEDFTS.h5", 0}, {arch + "/b_VORNEDFTS.h5", 0}}));
    EXPECT_FALSE(fixture::exists(work));
}

// Told that the runs which made the claims are over (an array task run
// again after losing its node), a run takes them over while other runs
// live: what the earlier run left in the claim goes.
TEST(ArchiveCommand, ClaimsOfRunsKnownToBeOverAreTakenOver)
{
    TempDir tmp;
    const std::string out = tmp / "out";
    ASSERT_TRUE(writeCam(tmp / "b_VORNEDFTS.h5", 1, 2));
    const std::string work = out + "/" STATE_DIR "/work/" + workName("b_VORNEDFTS", 11);
    ASSERT_TRUE(makeDirs(work));
    ASSERT_TRUE(fixture::writeFile(work + "/T000000000009000.jpg", "half"));
    ASSERT_TRUE(fixture::writeFile(work + ".log", "earlier"));
    int live = open((out + "/" STATE_DIR "/live").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_SH), 0);

    Result r = runner::runProgram(kAll, {out, "--take-over", tmp / "b_VORNEDFTS.h5"});
    close(live);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runner::lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(fixture::readFile(out + "/status.txt"), statusText({{tmp / "b_VORNEDFTS.h5", 0}}));
    EXPECT_EQ(fixture::listDir(out + "/b_VORNEDFTS"),
              std::vector<std::string>{"T000000000002000.jpg"});
    EXPECT_EQ(fixture::readFile(out + "/b_VORNEDFTS.log").find("earlier"), std::string::npos);
    EXPECT_FALSE(fixture::exists(work));
    EXPECT_FALSE(fixture::exists(work + ".log"));
}

// Workers running side by side share no memory that one could write to
// reach another: each holds the record of its own run's progress, and
// none of the other's.
TEST(ArchiveCommand, EachWorkerHoldsOnlyItsOwnRunsRecord)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    ASSERT_TRUE(makeDirs(arch));
    // Both products keep their workers reading until a signal ends them.
    for (const char *n : {"/p0_VORNEDFTS.h5", "/p1_VORNEDFTS.h5"}) {
        ASSERT_TRUE(
            copyFile(FTS_TEST_DATA_DIR "/VORNEDFTS_local_heap_free_list_loop.h5", arch + n));
    }
    Result r = runner::runProgramWith(kAll, {"-j2", tmp / "out", arch}, "/dev/null", [](pid_t pid) {
        std::string children =
            "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        std::vector<pid_t> workers;
        for (int i = 0; i < 10000 && workers.size() < 2; i++) {
            std::ifstream in(children);
            pid_t w;
            workers.clear();
            while (in >> w) {
                workers.push_back(w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(workers.size(), 2u);
        for (pid_t w : workers) {
            // Shared anonymous memory is listed as the deleted /dev/zero.
            std::string maps = fixture::readFile("/proc/" + std::to_string(w) + "/maps");
            size_t shared = 0;
            for (size_t at = maps.find("/dev/zero (deleted)"); at != std::string::npos;
                 at = maps.find("/dev/zero (deleted)", at + 1)) {
                shared++;
            }
            EXPECT_EQ(shared, 1u) << maps;
        }
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.status, 40) << r.err;
}

// An archive of products a and b, and c, whose worker the test holds.
struct ThreeProducts {
    TempDir tmp;
    std::string arch = tmp / "archive";
    std::string out = tmp / "out";
    bool made = makeDirs(arch) && writeCam(arch + "/a_VORNEDFTS.h5", 2, 1) &&
                writeCam(arch + "/b_VORNEDFTS.h5", 2, 2) &&
                writeCam(arch + "/c_VORNEDFTS.h5", 1, 3);
};

// status.txt can be followed while the run goes on: it lists the products
// that ended a few seconds after they did, and all of them at the end.
TEST(ArchiveCommand, StatusFileFollowsTheRun)
{
    ThreeProducts t;
    ASSERT_TRUE(t.made);
    const std::string ended =
        statusText({{t.arch + "/a_VORNEDFTS.h5", 0}, {t.arch + "/b_VORNEDFTS.h5", 0}});
    std::string seen;
    Hold hold(Hold::At::Worker, "c_VORNEDFTS");
    Result r = runner::runProgramWith(kAll, {"-j1", t.out, t.arch}, "/dev/null", [&](pid_t pid) {
        ASSERT_NE(hold.held(pid), 0);
        fixture::awaitTrue([&] {
            seen = fixture::readFile(t.out + "/status.txt");
            return seen == ended;
        });
        hold.release();
    });
    EXPECT_EQ(seen, ended);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::readFile(t.out + "/status.txt"),
              statusText({{t.arch + "/a_VORNEDFTS.h5", 0},
                          {t.arch + "/b_VORNEDFTS.h5", 0},
                          {t.arch + "/c_VORNEDFTS.h5", 0}}));
}

// A command killed outright (SIGKILL: a scheduler's hard kill, the
// out-of-memory killer) loses only the products that were running: a plain
// run again skips those that had ended with 0 and are unchanged, and
// extracts the others.
TEST(ArchiveCommand, AKilledRunLosesOnlyWhatWasRunning)
{
    ThreeProducts t;
    ASSERT_TRUE(t.made);
    Result r;
    {
        Hold hold(Hold::At::Worker, "c_VORNEDFTS");
        r = runner::runProgramWith(kAll, {"-j1", t.out, t.arch}, "/dev/null", [&](pid_t pid) {
            pid_t worker = hold.held(pid);
            ASSERT_NE(worker, 0);
            kill(pid, SIGKILL);
            // The worker ends with the command (its parent-death signal).
            ASSERT_TRUE(fixture::awaitTrue([&] { return !fixture::alive(worker); }));
        });
    }
    EXPECT_EQ(r.signal, SIGKILL) << r.err;

    // a is left as it is (its log marked), b changes.
    ASSERT_TRUE(fixture::writeFile(t.out + "/a_VORNEDFTS.log", "kept"));
    ASSERT_TRUE(writeCam(t.arch + "/b_VORNEDFTS.h5", 3, 2));
    r = runner::runProgram(kAll, {t.out, t.arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryOf(r.err), closingLine(3, 2, 0, 1, 0, 0, 4, 190));
    EXPECT_EQ(fixture::readFile(t.out + "/a_VORNEDFTS.log"), "kept");
    fixture::expectImages(fixture::makeCam(camLengths(3, 2), 2), t.out + "/b_VORNEDFTS");
    EXPECT_EQ(fixture::readFile(t.out + "/status.txt"),
              statusText({{t.arch + "/a_VORNEDFTS.h5", 0},
                          {t.arch + "/b_VORNEDFTS.h5", 0},
                          {t.arch + "/c_VORNEDFTS.h5", 0}}));
}

// A product extracted again (--force) fails, its images cut by a file-size
// limit, and the command is killed outright right after the failed folder
// took the place of the good one.  Neither status.txt nor the record may
// keep the 0 of the folder that went: a plain run again extracts it.
TEST(ArchiveCommand, AFailedExtractionKilledOnceInPlaceIsNotSkippedLater)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    const std::string p = arch + "/p_VORNEDFTS.h5";
    ASSERT_TRUE(makeDirs(arch) && writeLarge(p, 3, 20000, 7));
    Result r = runner::runProgram(kAll, {out, arch});
    ASSERT_EQ(r.status, 0) << r.err;

    {
        Hold hold(Hold::At::Move, "p_VORNEDFTS");
        r = runner::runProgramWith(kPrlimit, limited("16384", {"--force", out, arch}), "/dev/null",
                                   [&](pid_t pid) {
                                       ASSERT_EQ(hold.held(pid), pid);
                                       kill(pid, SIGKILL);
                                   });
    }
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    // The folder in place is the failed extraction's.
    EXPECT_LT(fixture::listDir(out + "/p_VORNEDFTS").size(), 3u);
    EXPECT_NE(fixture::readFile(out + "/p_VORNEDFTS.log").find("[ERROR] fwrite() failure."),
              std::string::npos);
    EXPECT_EQ(fixture::readFile(out + "/status.txt"), statusText({{p, 40}}));

    r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryOf(r.err), closingLine(1, 1, 0, 0, 0, 0, 3, 60000));
    fixture::expectImages(fixture::makeCam(std::vector<int32_t>(3, 20000), 7),
                          out + "/p_VORNEDFTS");
    EXPECT_EQ(fixture::readFile(out + "/status.txt"), statusText({{p, 0}}));
}

// Two runs on one output root: run A has extracted p and goes on with
// another product (held) when run B extracts p again (--force), which fails
// under a file-size limit and puts its failed folder in place.  When A
// ends, what it writes must not say 0 of B's folder: a plain run again
// extracts p.
TEST(ArchiveCommand, ARunNeverRecordsAFolderAnotherRunReplaced)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    const std::string p = arch + "/p_VORNEDFTS.h5";
    const std::string q = arch + "/q_VORNEDFTS.h5";
    ASSERT_TRUE(makeDirs(arch) && writeLarge(p, 3, 20000, 7) && writeCam(q, 1, 8));
    Result b;
    Result a;
    {
        Hold hold(Hold::At::Worker, "q_VORNEDFTS");
        a = runner::runProgramWith(kAll, {"-j1", out, arch}, "/dev/null", [&](pid_t pid) {
            ASSERT_NE(hold.held(pid), 0);
            b = runner::runProgram(kPrlimit, limited("16384", {"--force", out, p}));
            hold.release();
        });
    }
    EXPECT_EQ(b.status, 40) << b.err;
    EXPECT_EQ(runner::lines(b.err)[0], "fts_cam_dump_all: " + p +
                                           ": status 40: [ERROR] fwrite() failure. (File too "
                                           "large); see " +
                                           out + "/p_VORNEDFTS.log");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(fixture::readFile(out + "/status.txt"), statusText({{p, 40}, {q, 0}}));

    Result r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summaryOf(r.err), closingLine(2, 1, 0, 1, 0, 0, 3, 60000));
    fixture::expectImages(fixture::makeCam(std::vector<int32_t>(3, 20000), 7),
                          out + "/p_VORNEDFTS");
}

// A signal the command was started with ignored (SIGHUP under nohup,
// SIGINT in a non-interactive `cmd &`) stays ignored: the run goes on,
// starts every product and ends with 0.
TEST(ArchiveCommand, SignalsIgnoredAtStartStayIgnored)
{
    struct Case {
        int sig;
        std::vector<std::string> wrapper;
    };
    const Case cases[] = {
        {SIGHUP, {"/usr/bin/nohup"}},
        {SIGINT, {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""}},
    };
    for (const Case &c : cases) {
        ThreeProducts t;
        ASSERT_TRUE(t.made);
        std::vector<std::string> args(c.wrapper.begin() + 1, c.wrapper.end());
        for (const std::string &a : {kAll, std::string("-j1"), t.out, t.arch}) {
            args.push_back(a);
        }
        Result r;
        {
            Hold hold(Hold::At::Worker, "a_VORNEDFTS");
            r = runner::runProgramWith(c.wrapper[0], args, "/dev/null", [&](pid_t pid) {
                ASSERT_NE(hold.held(pid), 0);
                kill(pid, c.sig);
                hold.release();
            });
        }
        EXPECT_EQ(r.status, 0) << c.sig << r.err;
        EXPECT_EQ(runner::lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(summaryOf(r.err), closingLine(3, 3, 0, 0, 0, 0, 5, 223)) << c.sig;
    }
}

// A worker that closes its link to the parent but lives on (as any code in
// a worker could) costs the parent no CPU while it waits for its end.
TEST(ArchiveCommand, AWorkerThatClosesItsLinkCostsTheParentNothing)
{
    TempDir tmp;
    const std::string p = tmp / "a_VORNEDFTS.h5";
    ASSERT_TRUE(writeCam(p, 1, 1));
    double used = -1;
    Hold hold(Hold::At::WorkerWithoutLink, "a_VORNEDFTS");
    Result r = runner::runProgramWith(kAll, {tmp / "out", p}, "/dev/null", [&](pid_t pid) {
        pid_t worker = hold.held(pid);
        ASSERT_NE(worker, 0);
        double before = cpuSeconds(pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        used = cpuSeconds(pid) - before;
        kill(worker, SIGKILL);
    });
    // Spinning, it would take the whole second.
    EXPECT_GE(used, 0);
    EXPECT_LT(used, 0.25);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(runner::lines(r.err)[0],
              "fts_cam_dump_all: " + p +
                  ": status 40: [ERROR] the run was ended by signal 9 (SIGKILL) before the product "
                  "was opened.; see " +
                  tmp / "out/a_VORNEDFTS.log")
        << r.err;
}

// Each failed product is named on standard error as it ends, with the
// line of its log that gives the cause and where the log is; the closing
// line names the list of what is left to do and where status.txt is.
TEST(ArchiveCommand, FailedProductsAreNamedAsTheyEnd)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(arch));
    struct Case {
        std::string file;
        int status;
        std::string cause; // the line of its log; empty: none, it ends with 0
    };
    const Case cases[] = {
        {"a_VORNEDFTS.h5", 0, ""},
        // Not HDF5: the reading stage's own line, not the driver's.
        {"b_VORNEDFTS.h5", 40, "[ERROR] H5Fopen() failure."},
        // A dataset missing: the line naming it, not the library's.
        {"c_VORNEDFTS.h5", 40, "[ERROR] readDataset(\"/CAM/time_CAM\") failure."},
        // Refused by the image dump, after the reading.
        {"d_VORNEDFTS.h5", 40, "[ERROR] fileSize_CAM holds 1 lengths for 3 points."},
        // Named without the marker: refused by the driver.
        {"e.h5", 30, "[ERROR] specified file is not FTS L1B data."},
    };
    ASSERT_TRUE(writeCam(arch + "/a_VORNEDFTS.h5", 1, 1));
    ASSERT_TRUE(fixture::writeFile(arch + "/b_VORNEDFTS.h5", "not a product\n"));
    std::vector<fixture::DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({40}, 3));
    ds.pop_back();
    ASSERT_EQ(ds.back().path, "/CAM/fileSize_CAM");
    ASSERT_TRUE(fixture::writeProduct(arch + "/c_VORNEDFTS.h5", ds));
    fixture::CamProduct d = fixture::makeCam({40}, 4);
    d.numPoints.assign(1, 3);
    ASSERT_TRUE(fixture::writeProduct(arch + "/d_VORNEDFTS.h5", fixture::camDatasets(d)));
    ASSERT_TRUE(writeCam(arch + "/e.h5", 1, 5));

    std::vector<std::string> args = {"-j1", out};
    std::vector<std::string> want;
    std::string left;
    for (const Case &c : cases) {
        args.push_back(arch + "/" + c.file);
        if (c.status != 0) {
            std::string name = c.file.substr(0, c.file.rfind('.'));
            want.push_back("fts_cam_dump_all: " + arch + "/" + c.file + ": status " +
                           std::to_string(c.status) + ": " + c.cause + "; see " + out + "/" + name +
                           ".log");
            left += arch + "/" + c.file + "\n";
        }
    }
    Result r = runner::runProgram(kAll, args);
    EXPECT_EQ(r.status, 40) << r.err;
    std::vector<std::string> err = runner::lines(r.err);
    ASSERT_EQ(err.size(), want.size() + 1) << r.err;
    EXPECT_EQ(std::vector<std::string>(err.begin(), err.end() - 1), want);
    // "...; the 4 left to do are listed in <list>; status in OUT/status.txt."
    const std::string tail = "; status in " + out + "/status.txt.";
    const std::string listed = "; the 4 left to do are listed in ";
    ASSERT_GT(err.back().size(), tail.size());
    EXPECT_EQ(err.back().substr(err.back().size() - tail.size()), tail);
    size_t at = err.back().find(listed);
    ASSERT_NE(at, std::string::npos) << err.back();
    at += listed.size();
    std::string list = err.back().substr(at, err.back().size() - tail.size() - at);
    EXPECT_EQ(list.rfind(out + "/" STATE_DIR "/left/", 0), 0u) << list;
    EXPECT_EQ(fixture::readFile(list), left);
}

// Each worker says in its product's log, first, what confinement took
// effect: a product that fails and one that ends well alike, and the
// system-call filter that is in force here (the worker's status says so).
TEST(ArchiveCommand, EachLogSaysWhatConfinementTookEffect)
{
    TempDir tmp;
    ASSERT_TRUE(writeCam(tmp / "good_VORNEDFTS.h5", 2, 1));
    ASSERT_TRUE(fixture::writeFile(tmp / "bad_VORNEDFTS.h5", "not a product\n"));
    Result r = runner::runProgram(
        kAll, {tmp / "out", tmp / "good_VORNEDFTS.h5", tmp / "bad_VORNEDFTS.h5"});
    EXPECT_EQ(r.status, 40) << r.err;
    for (const char *name : {"good_VORNEDFTS", "bad_VORNEDFTS"}) {
        std::string log = fixture::readFile(tmp / "out" + "/" + name + ".log");
        std::string first = log.substr(0, log.find('\n'));
        EXPECT_TRUE(fixture::isConfinementLine(first)) << name << ": " << log;
        EXPECT_NE(first.find("; system-call filter loaded"), std::string::npos) << first;
    }
}

// With a full disk, a failed product's log may hold nothing at all: the
// line that names it gives the reason its images and its log could not be
// written, and status.txt that could not be written is said so.  The
// output root is a small tmpfs mounted for the command alone (a mount
// namespace of its own).  It lies below /dev/shm, whose mount is made
// private in the namespace first (the namespace's propagation is left as
// it is: where / is not a mount point, as in a chroot, it cannot be
// changed).
TEST(ArchiveCommand, AFullDiskIsNamedAsTheReason)
{
    TempDir tmp("/dev/shm");
    const std::string disk = tmp / "disk";
    ASSERT_TRUE(makeDirs(disk));
    const std::string mount =
        "m=$(findmnt -n -f -o TARGET --target \"$0\") && mount --make-private \"$m\" && "
        "mount -t tmpfs -o size=160k tmpfs \"$0\" && exec \"$@\"";
    const std::vector<std::string> unshare = {"-m", "--propagation", "unchanged", "/bin/sh",
                                              "-c", mount,           disk};
    std::vector<std::string> args = unshare;
    args.push_back("/bin/true");
    Result probe = runner::runProgram("/usr/bin/unshare", args);
    // Where none can be, the test fails rather than skip (as root, it can).
    ASSERT_EQ(probe.status, 0) << "no tmpfs can be mounted in a mount namespace of its own here: "
                               << probe.err;
    const std::string p = tmp / "p_VORNEDFTS.h5";
    const std::string q = tmp / "q_VORNEDFTS.h5";
    ASSERT_TRUE(writeLarge(p, 6, 40000, 1) && writeLarge(q, 6, 40000, 2));
    args = unshare;
    args.insert(args.end(), {kAll, "-j1", disk + "/out", p, q});
    Result r = runner::runProgram("/usr/bin/unshare", args);
    EXPECT_EQ(r.status, 40) << r.err;
    std::vector<std::string> err = runner::lines(r.err);
    // The first product's log took its first line (what confinement took
    // effect) before its images filled the disk, and the rest of its lines
    // fit in the block that line took: it names the cause.  The second
    // one's log, begun on the full disk, holds nothing.
    const std::string lines[] = {
        "fts_cam_dump_all: " + p +
            ": status 40: [ERROR] fwrite() failure. (No space left on device); see " + disk +
            "/out/p_VORNEDFTS.log",
        "fts_cam_dump_all: " + q +
            ": status 40: its images could not be written (No space left on device), nor its "
            "log (No space left on device); see " +
            disk + "/out/q_VORNEDFTS.log",
    };
    for (const std::string &line : lines) {
        EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << line << "\n" << r.err;
    }
    EXPECT_NE(std::find(err.begin(), err.end(),
                        "fts_cam_dump_all: cannot write status.txt: No space left on device."),
              err.end())
        << r.err;
}

// On a terminal the progress line is redrawn in place on standard error;
// elsewhere only the closing line is printed.
TEST(ArchiveCommand, ProgressLineOnlyOnATerminal)
{
    TempDir tmp;
    ASSERT_TRUE(writeCam(tmp / "a_VORNEDFTS.h5", 2, 1));
    Result r = runner::runProgram(kAll, {tmp / "out", tmp / "a_VORNEDFTS.h5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(runner::lines(r.err).size(), 1u) << r.err;

    // script(1) gives the command a terminal for both streams.
    Result t = runner::runProgram(
        "/usr/bin/script",
        {"-qec", kAll + " " + tmp / "out2" + " " + tmp / "a_VORNEDFTS.h5", "/dev/null"});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("\r1/1 products, 0 failed, 2 images, 89 B, "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\r\033[Kfts_cam_dump_all: 1 products: 1 ended with 0"), std::string::npos)
        << t.out;
}

// A wrong command line is told in one line and a pointer to --help, with
// status 10 (each case of tests/cli/refusals.txt); --help prints
// tests/cli/help.txt and --version the version, and both end with 0.
TEST(ArchiveCommand, CommandLine)
{
    std::istringstream refusals(cliText("refusals.txt"));
    std::vector<std::vector<std::string>> args;
    std::vector<std::string> errs;
    std::string line;
    while (std::getline(refusals, line)) {
        if (line.rfind("$ ", 0) == 0) {
            std::vector<std::string> a;
            std::istringstream words(line.substr(2));
            std::string word;
            while (std::getline(words, word, ' ')) {
                a.push_back(word == "''" ? "" : word);
            }
            args.push_back(a);
            errs.push_back("");
        } else if (!errs.empty()) {
            errs.back() += line + "\n";
        }
    }
    ASSERT_FALSE(args.empty());
    for (size_t i = 0; i < args.size(); i++) {
        Result r = runner::runProgram(kAll, args[i]);
        EXPECT_EQ(r.status, 10) << errs[i];
        EXPECT_EQ(r.out, "") << errs[i];
        EXPECT_EQ(r.err, errs[i]);
    }
    Result r = runner::runProgram(kAll, {"out", "--help", "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, filledIn(cliText("help.txt"), {{"JOBS", (uint64_t)defaultJobs()}}));
    EXPECT_EQ(r.err, "");
    r = runner::runProgram(kAll, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "fts_cam_dump_all " FTS_VERSION "\n");
}

// ------------------------------------------------------------------ archives as they are found

// Archives as data centres keep them: sidecar files and an older output
// root beside the products, folders the user cannot read, lists gone
// stale, and command lines to check before a run (each case its own
// archive: ARCH/2026/12/03 holding a_ and b_, and what the case adds).
// Each case: the command's status, lines its standard error must hold,
// and the output folders that must and must not be there afterwards.
TEST(ArchiveCommand, ArchivesAsFound)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &arch, const std::string &tmp)> prepare;
        std::vector<std::string> args; // @ARCH@, @OUT@ and @TMP@ replaced
        bool as_nobody;
        int status;
        std::vector<std::string> lines;   // of standard error, @ARCH@, @OUT@ and @TMP@ replaced
        std::vector<std::string> outputs; // below @OUT@; "-" first: none of them
        std::string out = "";             // standard output (@ARCH@, @OUT@ replaced), if checked
    };
    const std::string day = "2026/12/03";
    const Case cases[] = {
        {"sidecars beside the products",
         [&](const std::string &arch, const std::string &) {
             ASSERT_TRUE(fixture::writeFile(arch + "/" + day + "/a_VORNEDFTS.xml", "<x/>\n"));
             ASSERT_TRUE(fixture::writeFile(arch + "/" + day + "/a_VORNEDFTS.h5.md5", "0 a\n"));
             ASSERT_TRUE(fixture::writeFile(arch + "/" + day + "/b_VORNEDFTS.log", "log\n"));
         },
         {"@OUT@", "@ARCH@"},
         false,
         0,
         {"fts_cam_dump_all: 3 files with the marker are not HDF5 files and were passed over, "
          "such as @ARCH@/2026/12/03/a_VORNEDFTS.h5.md5."},
         {day + "/a_VORNEDFTS", day + "/b_VORNEDFTS"}},
        {"an older output root in the tree",
         [&](const std::string &arch, const std::string &) {
             ASSERT_EQ(runner::runProgram(kAll, {arch + "/old", arch + "/" + day}).status, 0);
         },
         {"@OUT@", "@ARCH@"},
         false,
         0,
         {"fts_cam_dump_all: @ARCH@/old holds the state of fts_cam_dump_all (it is an output "
          "root); "
          "passed over."},
         {day + "/a_VORNEDFTS", day + "/b_VORNEDFTS", "-", "old"}},
        {"a folder its user cannot read",
         [&](const std::string &arch, const std::string &) {
             ASSERT_TRUE(makeDirs(arch + "/lost+found"));
             ASSERT_EQ(chmod((arch + "/lost+found").c_str(), 0700), 0);
         },
         {"@OUT@", "@ARCH@"},
         true,
         40,
         {"fts_cam_dump_all: @ARCH@/lost+found: Permission denied; passed over.",
          "fts_cam_dump_all: 2 products: 2 ended with 0, 0 failed, 0 skipped (extracted before), 0 "
          "left to another run, 0 not started; 1 path could not be read; "},
         {day + "/a_VORNEDFTS", day + "/b_VORNEDFTS"}},
        {"a list gone stale",
         [&](const std::string &arch, const std::string &tmp) {
             ASSERT_TRUE(fixture::writeFile(tmp + "/list", arch + "/" + day + "/a_VORNEDFTS.h5\n" +
                                                               arch + "/gone_VORNEDFTS.h5\n"));
         },
         {"--from", "@TMP@/list", "@OUT@"},
         false,
         40,
         {"fts_cam_dump_all: @ARCH@/gone_VORNEDFTS.h5: No such file or directory; passed over."},
         {"a_VORNEDFTS"}},
        {"--name and --exclude",
         [&](const std::string &arch, const std::string &) {
             ASSERT_TRUE(writeCam(arch + "/" + day + "/c_VORNEDFTS.he5", 1, 3));
             ASSERT_TRUE(makeDirs(arch + "/skip"));
             ASSERT_TRUE(writeCam(arch + "/skip/d_VORNEDFTS.h5", 1, 4));
         },
         {"--name", "*.h5", "--exclude", "b_*", "--exclude", "skip", "@OUT@", "@ARCH@"},
         false,
         0,
         {},
         {day + "/a_VORNEDFTS", "-", day + "/b_VORNEDFTS", day + "/c_VORNEDFTS", "skip"}},
        {"--base with a folder",
         [&](const std::string &, const std::string &) {},
         {"--base", "@ARCH@", "@OUT@", "@ARCH@/2026/12"},
         false,
         0,
         {},
         {day + "/a_VORNEDFTS", day + "/b_VORNEDFTS"}},
        {"--base with a folder not below it",
         [&](const std::string &, const std::string &) {},
         {"--base", "@ARCH@/2026/12/03", "@OUT@", "@ARCH@/2026/12"},
         false,
         40,
         {"fts_cam_dump_all: @ARCH@/2026/12 does not lie below @ARCH@/2026/12/03.",
          "fts_cam_dump_all: nothing was extracted."},
         {"-", "."}},
        {"the command line swapped",
         [&](const std::string &arch, const std::string &tmp) {
             // OUT_ROOT, an earlier run's, is now a folder operand.
             ASSERT_EQ(runner::runProgram(kAll, {tmp + "/out", arch}).status, 0);
             ASSERT_EQ(removeTree(AT_FDCWD, (tmp + "/out/2026").c_str()), 0);
         },
         {"@ARCH@", "@OUT@"},
         false,
         40,
         {"fts_cam_dump_all: OUT_ROOT @ARCH@ holds products (such as "
          "@ARCH@/2026/12/03/a_VORNEDFTS.h5) "
          "and no state of fts_cam_dump_all: is it the archive? Give --force-root to use it "
          "anyway.",
          "fts_cam_dump_all: nothing was extracted."},
         {"-", "2026"}},
        {"the command line swapped, in a dry run",
         [&](const std::string &arch, const std::string &tmp) {
             ASSERT_EQ(runner::runProgram(kAll, {tmp + "/out", arch}).status, 0);
             ASSERT_EQ(removeTree(AT_FDCWD, (tmp + "/out/2026").c_str()), 0);
         },
         {"-n", "@ARCH@", "@OUT@"},
         false,
         40,
         {"fts_cam_dump_all: OUT_ROOT @ARCH@ holds products (such as "
          "@ARCH@/2026/12/03/a_VORNEDFTS.h5) "
          "and no state of fts_cam_dump_all: is it the archive? Give --force-root to use it "
          "anyway."},
         {"-", "2026"}},
        {"a dry run",
         [&](const std::string &arch, const std::string &) {
             ASSERT_TRUE(fixture::writeFile(arch + "/" + day + "/a_VORNEDFTS.xml", "<x/>\n"));
         },
         {"-n", "@OUT@", "@ARCH@"},
         false,
         0,
         {"fts_cam_dump_all: dry run: 2 products: 2 would be extracted, 0 skipped (extracted "
          "before), 0 left to another run; 1 path passed over; nothing was written."},
         {"-", "."},
         "extract (new): @ARCH@/2026/12/03/a_VORNEDFTS.h5 -> @OUT@/2026/12/03/a_VORNEDFTS\n"
         "extract (new): @ARCH@/2026/12/03/b_VORNEDFTS.h5 -> @OUT@/2026/12/03/b_VORNEDFTS\n"
         "pass over (not an HDF5 file): @ARCH@/2026/12/03/a_VORNEDFTS.xml\n"},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0); // so that any user reaches the archive
        const std::string arch = tmp / "archive";
        const std::string out = tmp / "out";
        ASSERT_TRUE(makeDirs(arch + "/" + day));
        ASSERT_TRUE(writeCam(arch + "/" + day + "/a_VORNEDFTS.h5", 2, 1));
        ASSERT_TRUE(writeCam(arch + "/" + day + "/b_VORNEDFTS.h5", 2, 2));
        c.prepare(arch, tmp.path());
        auto fill = [&](std::string text) {
            for (const auto &v : {std::make_pair(std::string("@ARCH@"), arch),
                                  std::make_pair(std::string("@OUT@"), out),
                                  std::make_pair(std::string("@TMP@"), tmp.path())}) {
                size_t at;
                while ((at = text.find(v.first)) != std::string::npos) {
                    text.replace(at, v.first.size(), v.second);
                }
            }
            return text;
        };
        std::vector<std::string> args;
        for (const std::string &a : c.args) {
            args.push_back(fill(a));
        }
        Result r;
        if (c.as_nobody && geteuid() == 0) {
            ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0); // nobody makes @OUT@ there
            std::vector<std::string> wrapper = {"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", kAll};
            wrapper.insert(wrapper.end(), args.begin(), args.end());
            r = runner::runProgram("/usr/bin/env", wrapper);
        } else {
            r = runner::runProgram(kAll, args);
        }
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        for (const std::string &line : c.lines) {
            EXPECT_NE(r.err.find(fill(line)), std::string::npos)
                << c.what << ": " << fill(line) << "\n"
                << r.err;
        }
        bool present = true;
        for (const std::string &o : c.outputs) {
            if (o == "-") {
                present = false;
                continue;
            }
            EXPECT_EQ(fixture::exists(out + "/" + o), present) << c.what << ": " << o;
        }
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, fill(c.out)) << c.what;
        }
        // Nothing is ever written among the products.
        EXPECT_FALSE(fixture::exists(arch + "/" STATE_DIR)) << c.what;
        EXPECT_FALSE(fixture::exists(arch + "/status.txt")) << c.what;
    }
}

// The dry run's list for programs: action, last status, output name and
// product; tab-separated with names quoted as in status.txt, or each field
// ended by a NUL with names as they are.
TEST(ArchiveCommand, TheDryRunsListForPrograms)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    const std::string odd = "odd\tname_VORNEDFTS.h5";
    ASSERT_TRUE(makeDirs(arch));
    ASSERT_TRUE(writeCam(arch + "/a_VORNEDFTS.h5", 2, 1));
    ASSERT_TRUE(writeBroken(arch + "/b_VORNEDFTS.h5"));
    ASSERT_TRUE(writeCam(arch + "/" + odd, 1, 3));
    ASSERT_TRUE(fixture::writeFile(arch + "/c_VORNEDFTS.xml", "<x/>\n"));
    ASSERT_EQ(
        runner::runProgram(kAll, {out, arch + "/a_VORNEDFTS.h5", arch + "/b_VORNEDFTS.h5"}).status,
        40);

    Result r = runner::runProgram(kAll, {"-n", "--list-format=tsv", out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "skip\t0\ta_VORNEDFTS\t" + arch +
                         "/a_VORNEDFTS.h5\n"
                         "extract\t40\tb_VORNEDFTS\t" +
                         arch +
                         "/b_VORNEDFTS.h5\n"
                         "extract\t-\t\"odd\\tname_VORNEDFTS\"\t\"" +
                         arch +
                         "/odd\\tname_VORNEDFTS.h5\"\n"
                         "pass\t-\t-\t" +
                         arch + "/c_VORNEDFTS.xml\n");
    r = runner::runProgram(kAll, {"-n", "--list-format=nul", out, arch});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string z(1, '\0');
    EXPECT_EQ(r.out, "skip" + z + "0" + z + "a_VORNEDFTS" + z + arch + "/a_VORNEDFTS.h5" + z +
                         "extract" + z + "40" + z + "b_VORNEDFTS" + z + arch + "/b_VORNEDFTS.h5" +
                         z + "extract" + z + "-" + z + "odd\tname_VORNEDFTS" + z + arch + "/" +
                         odd + z + "pass" + z + "-" + z + "-" + z + arch + "/c_VORNEDFTS.xml" + z);
    EXPECT_FALSE(fixture::exists(out + "/odd\tname_VORNEDFTS"));
}

// A product recorded before under another name (a relative path, then an
// absolute one), or with another output name (another --base), is
// extracted again with one line naming its earlier output.
TEST(ArchiveCommand, AProductRecordedUnderAnotherNameIsNamed)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(arch + "/2026"));
    ASSERT_TRUE(writeCam(arch + "/2026/a_VORNEDFTS.h5", 2, 1));
    ASSERT_EQ(runner::runProgram(kAll, {out, arch}).status, 0);

    Result r = runner::runProgram(kAll, {out, arch + "/2026"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("fts_cam_dump_all: " + arch +
                         "/2026/a_VORNEDFTS.h5 was extracted before "
                         "into " +
                         out + "/2026/a_VORNEDFTS; its output is now " + out +
                         "/a_VORNEDFTS, and the earlier one is left as it is.\n"),
              std::string::npos)
        << r.err;

    r = runner::runProgram("/bin/sh", {"-c", "cd " + tmp.path() + " && exec " + kAll +
                                                 " out archive/2026/a_VORNEDFTS.h5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("fts_cam_dump_all: archive/2026/a_VORNEDFTS.h5 was extracted before as " +
                         arch +
                         "/2026/a_VORNEDFTS.h5, into out/a_VORNEDFTS; it is extracted "
                         "again, under this name.\n"),
              std::string::npos)
        << r.err;
}

// Of many products recorded under other names, twenty are named one by one
// and the rest counted in one line; once they are extracted under their
// names of now, a run says nothing of the earlier names.
TEST(ArchiveCommand, OnlyProductsExtractedAgainAreToldUnderOtherNames)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    const std::string out = tmp / "out";
    ASSERT_TRUE(makeDirs(arch));
    for (int i = 0; i < 22; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/p%02d_VORNEDFTS.h5", i);
        ASSERT_TRUE(writeCam(arch + name, 1, (uint32_t)i + 1));
    }
    ASSERT_EQ(runner::runProgram(kAll, {out, arch}).status, 0);
    // The same products by relative names: each recorded under two.
    auto relative = [&]() {
        return runner::runProgram("/bin/sh",
                                  {"-c", "cd " + tmp.path() + " && exec " + kAll + " out archive"});
    };
    auto told = [](const std::string &err) {
        size_t n = 0;
        for (const std::string &line : runner::lines(err)) {
            n += line.find(" was extracted before as ") != std::string::npos ? 1 : 0;
        }
        return n;
    };

    Result r = relative();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(told(r.err), 20u) << r.err;
    EXPECT_NE(r.err.find("fts_cam_dump_all: 2 more products were extracted before under other "
                         "names.\n"),
              std::string::npos)
        << r.err;

    r = relative();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(told(r.err), 0u) << r.err;
    EXPECT_EQ(r.err.find("under other names"), std::string::npos) << r.err;
}

// The progress line on a smart terminal of 50 columns is redrawn in place
// and never wider than the terminal; on TERM=dumb it is not redrawn at
// all, nor off a terminal, where a plain line comes every
// --progress-every seconds instead (0: none).  Its time left is h:mm:ss.
TEST(ArchiveCommand, ProgressThatFits)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    ASSERT_TRUE(makeDirs(arch));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(writeCam(arch + "/" + std::to_string(i) + "_VORNEDFTS.h5", 2, 40 + i));
    }
    // The second product is held for a second, so that the run lasts.
    auto held = [&](const std::vector<std::string> &program, const std::string &o) {
        Hold hold(Hold::At::Worker, "1_VORNEDFTS");
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            hold.release();
        });
        std::vector<std::string> args(program.begin() + 1, program.end());
        Result r = runner::runProgram(program[0], args);
        release.join();
        EXPECT_EQ(r.status, 0) << o << r.out << r.err;
        return r;
    };
    auto onTerminal = [&](const std::string &term, const std::string &o) {
        std::string cmd = "stty cols 50; TERM=" + term + " exec " + kAll +
                          " -j 1 --progress-every 0.3 " + tmp / o + " " + arch;
        return held({"/usr/bin/script", "-qec", cmd, "/dev/null"}, o).out;
    };

    std::string smart = onTerminal("xterm", "out1");
    size_t redraws = 0;
    for (size_t at = smart.find('\r'); at != std::string::npos; at = smart.find('\r', at + 1)) {
        if (at + 1 < smart.size() && smart[at + 1] == '\n') {
            continue; // a line's end, as the terminal gives it
        }
        size_t end = smart.find("\033[K", at);
        ASSERT_NE(end, std::string::npos) << smart;
        EXPECT_LE(end - at - 1, 49u) << smart.substr(at + 1, end - at - 1);
        redraws++;
    }
    EXPECT_GE(redraws, 3u) << smart;
    EXPECT_NE(smart.find("/3 products, 0 failed"), std::string::npos) << smart;

    std::string dumb = onTerminal("dumb", "out2");
    for (size_t at = dumb.find('\r'); at != std::string::npos; at = dumb.find('\r', at + 1)) {
        EXPECT_EQ(dumb.substr(at, 2), "\r\n") << dumb; // no redraw
    }
    EXPECT_NE(dumb.find("fts_cam_dump_all: 1/3 products, 0 failed, 2 images, "), std::string::npos)
        << dumb;

    Result r = held({kAll, "-j", "1", "--progress-every", "0.3", tmp / "out3", arch}, "out3");
    std::vector<std::string> plain;
    for (const std::string &l : runner::lines(r.err)) {
        if (l.find(" products, ") != std::string::npos &&
            l.find("/3 products") != std::string::npos) {
            plain.push_back(l);
        }
    }
    ASSERT_FALSE(plain.empty()) << r.err;
    EXPECT_EQ(plain[0].rfind("fts_cam_dump_all: 1/3 products, 0 failed, 2 images, ", 0), 0u)
        << plain[0];
    size_t left = plain[0].find(" left");
    ASSERT_NE(left, std::string::npos) << plain[0];
    EXPECT_EQ(plain[0].substr(left - 7, 7).find_first_not_of("0123456789:"), std::string::npos)
        << plain[0];
    EXPECT_EQ(plain[0].substr(left - 7, 7)[1], ':') << plain[0];

    r = held({kAll, "-j", "1", "--progress-every", "0", tmp / "out4", arch}, "out4");
    EXPECT_EQ(runner::lines(r.err).size(), 1u) << r.err;
}

// ------------------------------------------------------------------ what one product may do

// A product of `n` images of `bytes` bytes each whose stream is chunked,
// in chunks of 1 MiB of which only the first is written (none with HDF5
// before 1.10.3, which cannot write one alone): it reads as n * bytes
// zeros, from a file of about 1 MiB.
bool writeBomb(const std::string &path, size_t n, int32_t bytes)
{
    std::vector<fixture::DatasetSpec> ds =
        fixture::camDatasets(fixture::makeCam(std::vector<int32_t>(n, 0), 11));
    ds[2].bytes = fixture::i32le(std::vector<int32_t>(n, bytes));
    ds[1].dims.assign(1, (hsize_t)n * (hsize_t)bytes);
    ds[1].bytes.clear();
    ds[1].write = false;
    ds[1].chunk = 1 << 20;
#if H5_VERSION_GE(1, 10, 3)
    // One chunk written, so that the stream's storage is there in part.
    ds[1].stored.push_back({0, std::vector<uint8_t>(1 << 20, 0)});
#endif
    return fixture::writeProduct(path, ds);
}

// The bytes below `dir`, files and folders, as du counts what they take.
uint64_t bytesBelow(const std::string &dir)
{
    Result r = runner::runProgram("/usr/bin/du", {"-s", "-B1", dir});
    return std::strtoull(r.out.c_str(), NULL, 10);
}

// A worker taken over at its first image tries what it could against
// other processes: the parent, and another process of the user.  Every
// try fails, with Landlock and with it refused (as on a kernel without
// it), as root too (no capability is left to override anything); the
// other process keeps its limits, priority, CPUs and I/O priority, and
// lives; the products after it still run (the parent kept its limits).
TEST(ArchiveCommand, ATakenOverWorkerReachesNoOtherProcess)
{
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        for (;;) {
            pause();
        }
    }
    std::string proc = "/proc/" + std::to_string(other);
    ASSERT_TRUE(fixture::awaitTrue([&] { return fixture::exists(proc + "/limits"); }));
    const std::string limits = fixture::readFile(proc + "/limits");
    const int nice_before = getpriority(PRIO_PROCESS, other);
    cpu_set_t cpus_before;
    ASSERT_EQ(sched_getaffinity(other, sizeof(cpus_before), &cpus_before), 0);
    const long ioprio_before = syscall(SYS_ioprio_get, 1, other);

    fixture::ScopedEnv preload("LD_PRELOAD", FTS_PROBE_WORKER_LIB);
    fixture::ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0");
    fixture::ScopedEnv target("FTS_PROBE_OTHER", std::to_string(other).c_str());
    const std::vector<std::string> tried = {
        "probe: prlimit the parent to 7 open files: EPERM",
        "probe: setpriority the parent to 19: EPERM",
        "probe: sched_setaffinity the parent to CPU 0: EPERM",
        "probe: ioprio_set the parent to idle: EPERM",
        "probe: prlimit another process to 7 open files: EPERM",
        "probe: setpriority another process to 19: EPERM",
        "probe: sched_setaffinity another process to CPU 0: EPERM",
        "probe: ioprio_set another process to idle: EPERM",
        "probe: kill another process: EPERM",
        "probe: open the parent's memory: EACCES",
        "probe: effective capabilities: none",
        "probe: threads started of 1000: 0",
    };
    for (bool landlock : {true, false}) {
        std::string setup = landlock ? "as the tool sets itself up" : "with Landlock refused";
        TempDir tmp;
        const std::string arch = tmp / "archive";
        const std::string out = tmp / "out";
        ASSERT_TRUE(makeDirs(arch));
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(writeCam(arch + "/" + std::to_string(i) + "_VORNEDFTS.h5", 2, 20 + i));
        }
        std::vector<std::string> args = {"-j", "1", out, arch};
        Result r = landlock ? runner::runProgram(kAll, args)
                            : runner::runProgram(FTS_DENY_SYSCALLS_BIN, [&] {
                                  std::vector<std::string> a = {"landlock_create_ruleset",
                                                                std::to_string(ENOSYS), kAll};
                                  a.insert(a.end(), args.begin(), args.end());
                                  return a;
                              }());
        EXPECT_EQ(r.status, 0) << setup << r.err;
        for (int i = 0; i < 3; i++) {
            std::string name = std::to_string(i) + "_VORNEDFTS";
            std::string log = fixture::readFile(out + "/" + name + ".log");
            for (const std::string &line : tried) {
                EXPECT_NE(log.find(line + "\n"), std::string::npos) << setup << ": " << line << "\n"
                                                                    << log;
            }
            fixture::expectImages(fixture::makeCam(camLengths(2, 20 + i), 20 + i),
                                  out + "/" + name);
        }
        EXPECT_TRUE(fixture::alive(other)) << setup;
    }
    EXPECT_EQ(fixture::readFile(proc + "/limits"), limits);
    EXPECT_EQ(getpriority(PRIO_PROCESS, other), nice_before);
    cpu_set_t cpus_after;
    ASSERT_EQ(sched_getaffinity(other, sizeof(cpus_after), &cpus_after), 0);
    EXPECT_TRUE(CPU_EQUAL(&cpus_before, &cpus_after));
    EXPECT_EQ(syscall(SYS_ioprio_get, 1, other), ioprio_before);
    kill(other, SIGKILL);
    waitpid(other, NULL, 0);
}

// A product whose images would take far more than the product holds (a
// chunked stream mostly never written, read as zeros: 2 GiB of images from
// 1 MiB) is refused before its first image, so that it cannot fill
// OUT_ROOT for the others: by default beyond 16 times its size plus 256
// MiB, or beyond --max-bytes, or never with --max-bytes none.  The real
// product beside it ends with 0.
TEST(ArchiveCommand, AProductWhoseImagesWouldFillTheDiskIsRefusedFirst)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    ASSERT_TRUE(makeDirs(arch));
    ASSERT_TRUE(writeBomb(arch + "/bomb_VORNEDFTS.h5", 2048, 1 << 20));
    ASSERT_TRUE(writeCam(arch + "/real_VORNEDFTS.h5", 3, 30));
    const std::string out = tmp / "out";
    Result r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 40) << r.err;
    struct stat sb;
    ASSERT_EQ(stat((arch + "/bomb_VORNEDFTS.h5").c_str(), &sb), 0);
#if H5_VERSION_GE(1, 10, 5)
    const std::string line = "[ERROR] the images would take 2147483648 bytes, more than the " +
                             std::to_string(16 * (uint64_t)sb.st_size + (256u << 20)) +
                             " bytes one product may write here (16 times the product's size "
                             "plus 256 MiB; --max-bytes sets it).";
#else
    // Where the library reads a chunked stream whole, the stream's buffer
    // is already beyond the memory a run may take.
    const std::string line = "ERROR: cannot allocate 2147483648 bytes.";
#endif
    const std::string log = fixture::readFile(out + "/bomb_VORNEDFTS.log");
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    EXPECT_NE(r.err.find("fts_cam_dump_all: " + arch + "/bomb_VORNEDFTS.h5: status 40: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fixture::listDir(out + "/bomb_VORNEDFTS"), std::vector<std::string>());
    EXPECT_LT(bytesBelow(out), (uint64_t)4 << 20);
    fixture::expectImages(fixture::makeCam(camLengths(3, 30), 30), out + "/real_VORNEDFTS");

    // --max-bytes: the real product's images take `total` bytes.
    const std::vector<int32_t> lengths = camLengths(3, 30);
    uint64_t total = 0;
    for (int32_t l : lengths) {
        total += (uint64_t)l;
    }
    struct Case {
        std::string limit;
        int status;
        std::string line; // of the log, where refused
    };
    const Case cases[] = {
        {std::to_string(total - 1), 40,
         "[ERROR] the images would take " + std::to_string(total) + " bytes, more than the " +
             std::to_string(total - 1) + " bytes one product may write here (--max-bytes)."},
        {std::to_string(total), 0, ""},
        {"1K", 0, ""},
        {"none", 0, ""},
    };
    for (const Case &c : cases) {
        const std::string o = tmp / ("out-" + c.limit);
        r = runner::runProgram(kAll, {"--max-bytes", c.limit, o, arch + "/real_VORNEDFTS.h5"});
        EXPECT_EQ(r.status, c.status) << c.limit << r.err;
        std::vector<std::string> images = fixture::listDir(o + "/real_VORNEDFTS");
        EXPECT_EQ(images.size(), c.status == 0 ? 3u : 0u) << c.limit;
        if (!c.line.empty()) {
            std::string l = fixture::readFile(o + "/real_VORNEDFTS.log");
            EXPECT_NE(l.find(c.line + "\n"), std::string::npos) << c.limit << "\n" << l;
        }
    }
}

// A malformed product that makes the library allocate without end (a
// local heap whose free list loops) meets the memory a run may take, not
// the machine's: with no outside limit, it ends within seconds with 40 and
// the line that names the limit, in its log and on standard error; the
// product beside it ends with 0.
TEST(ArchiveCommand, AProductThatWouldTakeAllMemoryEndsAtItsLimit)
{
#ifdef FTS_SANITIZED
    // The sanitizer's runtime crashes where its own mappings fail: left to
    // the kernel, as in ReadProduct.KnownLibraryFaultsEndAsOrdinaryFailures.
    fixture::ScopedEnv asan("ASAN_OPTIONS",
                            "allocator_may_return_null=1:handle_segv=0:abort_on_error=1");
#endif
    TempDir tmp;
    const std::string arch = tmp / "archive";
    ASSERT_TRUE(makeDirs(arch));
    ASSERT_TRUE(copyFile(FTS_TEST_DATA_DIR "/VORNEDFTS_local_heap_free_list_loop.h5",
                         arch + "/loop_VORNEDFTS.h5"));
    ASSERT_TRUE(writeCam(arch + "/real_VORNEDFTS.h5", 2, 31));
    const std::string out = tmp / "out";
    Result r = runner::runProgram(kAll, {out, arch});
    EXPECT_EQ(r.status, 40) << r.err;
    struct stat sb;
    ASSERT_EQ(stat((arch + "/loop_VORNEDFTS.h5").c_str(), &sb), 0);
    const std::string line = "[ERROR] the run needed more than " +
                             std::to_string(1024 + 4 * (uint64_t)sb.st_size / (1 << 20)) +
                             " MiB of memory while reading the product.";
    EXPECT_EQ(runner::lines(fixture::readFile(out + "/loop_VORNEDFTS.log")).back(), line);
    EXPECT_NE(r.err.find("fts_cam_dump_all: " + arch + "/loop_VORNEDFTS.h5: status 40: " + line +
                         "; see " + out + "/loop_VORNEDFTS.log\n"),
              std::string::npos)
        << r.err;
    fixture::expectImages(fixture::makeCam(camLengths(2, 31), 31), out + "/real_VORNEDFTS");
}

// --timeout: a product's run that takes longer is ended, with 40 and the
// line that says so; the others run on.
TEST(ArchiveCommand, ARunLongerThanTheTimeoutIsEnded)
{
    TempDir tmp;
    const std::string arch = tmp / "archive";
    ASSERT_TRUE(makeDirs(arch));
    ASSERT_TRUE(writeCam(arch + "/a_VORNEDFTS.h5", 2, 32));
    ASSERT_TRUE(writeCam(arch + "/b_VORNEDFTS.h5", 2, 33));
    const std::string out = tmp / "out";
    Hold hold(Hold::At::Worker, "b_VORNEDFTS");
    auto start = std::chrono::steady_clock::now();
    Result r = runner::runProgram(kAll, {"--timeout", "0.5", out, arch});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_LT(took, 30) << "the held run was not ended";
    const std::string line =
        "[ERROR] the run took longer than 0.5 s (--timeout) and was ended before the product "
        "was opened.";
    EXPECT_EQ(runner::lines(fixture::readFile(out + "/b_VORNEDFTS.log")),
              fixture::failureLines({line}, arch + "/b_VORNEDFTS.h5"));
    EXPECT_NE(r.err.find("fts_cam_dump_all: " + arch + "/b_VORNEDFTS.h5: status 40: " + line +
                         "; see " + out + "/b_VORNEDFTS.log\n"),
              std::string::npos)
        << r.err;
    fixture::expectImages(fixture::makeCam(camLengths(2, 32), 32), out + "/a_VORNEDFTS");
    EXPECT_EQ(fixture::readFile(out + "/status.txt"),
              statusText({{arch + "/a_VORNEDFTS.h5", 0}, {arch + "/b_VORNEDFTS.h5", 40}}));
}

// ------------------------------------------------------------------ units

TEST(ArchiveUnits, OptionsInAnyOrder)
{
    struct Case {
        std::vector<std::string> args;
        int jobs;
        bool force;
        std::string from;
        bool null;
        std::vector<std::string> rest; // OUT_ROOT, then operands
    };
    const int def = defaultJobs();
    const Case cases[] = {
        {{"out", "p"}, def, false, "", false, {"out", "p"}},
        {{"out", "-j3", "p", "--force"}, 3, true, "", false, {"out", "p"}},
        {{"--jobs", "7", "out", "-0", "--from", "-"}, 7, false, "-", true, {"out"}},
        {{"out", "--from=l", "-j", "1024", "a", "b"}, 1024, false, "l", false, {"out", "a", "b"}},
        {{"out", "--", "-p", "--force"}, def, false, "", false, {"out", "-p", "--force"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> store = {"fts_cam_dump_all"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &s : store) {
            argv.push_back(&s[0]);
        }
        argv.push_back(NULL);
        ArchiveOptions o;
        ASSERT_EQ(parseArchiveArgs((int)store.size(), argv.data(), &o), ParsedArgs::Run)
            << c.args[0];
        EXPECT_EQ(o.jobs, c.jobs);
        EXPECT_EQ(o.force, c.force);
        EXPECT_EQ(o.from != NULL ? o.from : "", c.from);
        EXPECT_EQ(o.null_separated, c.null);
        std::vector<std::string> rest = {o.out_root};
        rest.insert(rest.end(), o.operands, o.operands + o.noperands);
        EXPECT_EQ(rest, c.rest);
    }
}

// What --timeout and --max-bytes give, and what they are by default.
TEST(ArchiveUnits, LimitsOfOneProduct)
{
    struct Case {
        std::vector<std::string> args;
        double timeout;
        int output;
        uint64_t bytes;
    };
    const Case cases[] = {
        {{}, 0, OUTPUT_LIMIT_DEFAULT, 0},
        {{"--timeout", "2.5"}, 2.5, OUTPUT_LIMIT_DEFAULT, 0},
        {{"--max-bytes", "0"}, 0, OUTPUT_LIMIT_BYTES, 0},
        {{"--max-bytes=1000"}, 0, OUTPUT_LIMIT_BYTES, 1000},
        {{"--max-bytes", "3K"}, 0, OUTPUT_LIMIT_BYTES, 3072},
        {{"--max-bytes", "5M"}, 0, OUTPUT_LIMIT_BYTES, (uint64_t)5 << 20},
        {{"--max-bytes", "2G"}, 0, OUTPUT_LIMIT_BYTES, (uint64_t)2 << 30},
        {{"--max-bytes", "7T"}, 0, OUTPUT_LIMIT_BYTES, (uint64_t)7 << 40},
        {{"--max-bytes", "16777215T"}, 0, OUTPUT_LIMIT_BYTES, (uint64_t)16777215 << 40},
        {{"--max-bytes", "1K", "--max-bytes", "none"}, 0, OUTPUT_LIMIT_NONE, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> store = {"fts_cam_dump_all"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        store.insert(store.end(), {"out", "p"});
        std::vector<char *> argv;
        for (std::string &s : store) {
            argv.push_back(&s[0]);
        }
        argv.push_back(NULL);
        ArchiveOptions o;
        ASSERT_EQ(parseArchiveArgs((int)store.size(), argv.data(), &o), ParsedArgs::Run);
        EXPECT_EQ(o.limits.timeout, c.timeout);
        EXPECT_EQ(o.limits.output, c.output);
        if (c.output == OUTPUT_LIMIT_BYTES) {
            EXPECT_EQ(o.limits.output_bytes, c.bytes);
        }
    }
    EXPECT_EQ(defaultOutputLimit(0), (uint64_t)256 << 20);
    EXPECT_EQ(defaultOutputLimit(1000), 16000 + ((uint64_t)256 << 20));
    EXPECT_EQ(defaultOutputLimit(UINT64_MAX / 8), UINT64_MAX);
}
