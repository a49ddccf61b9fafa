// Dump stage: the files written, their names and bytes, and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "fixture.h"
#include "global.h"
#include "main.h"
#include "out_fts_point.h"
#include "read_fts_dataset.h"
#include "runner.h"

using fixture::CamProduct;
using fixture::DatasetSpec;
using fixture::TempDir;
using fixture::Workspace;
using runner::Result;

namespace {

const std::string kOpened = fixture::openedLines();

using fixture::failureLines;
using fixture::joinLines;
using fixture::pointLines;

} // namespace

TEST(Dump, ImagesAreCutAtRunningOffsets)
{
    // Lengths 3, 0 and 5 over an 8-byte stream; the directory given in the
    // ways a user might type it.
    CamProduct p = fixture::makeCam({3, 0, 5});
    p.stream = "01234567";
    for (const char *suffix : {"", "/", "//"}) {
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        Result r = runner::run({s.product, s.out + suffix});
        EXPECT_EQ(r.status, 0) << suffix << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fixture::dumpStdout(p));
        fixture::expectImages(p, s.out);
        EXPECT_EQ(fixture::readFile(s.out + "/T000000000001000.jpg"), "012");
        EXPECT_EQ(fixture::readFile(s.out + "/T000000000001002.jpg"), "34567");
    }
}

TEST(Dump, ThousandsOfPointsComeOutIdentical)
{
    // A 5 MB stream, past the size from which buffers are huge-page mappings:
    // read straight into the buffer when stored contiguous, through the
    // filter pipeline when compressed.
    std::vector<int32_t> lengths;
    for (int i = 0; i < 3000; i++) {
        lengths.push_back(200 + (i * 104729) % 3000);
    }
    for (int deflate : {-1, 1}) {
        CamProduct p = fixture::makeCam(lengths, 7);
        p.filters.deflate = deflate;
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 0) << deflate << r.err;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << deflate;
        fixture::expectImages(p, s.out);
    }
}

TEST(Dump, NoPointsNeedsNoDirectory)
{
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(fixture::makeCam({}))));
    Result r = runner::run({s.product, s.tmp / "missing"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOpened);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fixture::exists(s.tmp / "missing"));
}

TEST(Dump, NegativeNumPointsMeansNoPoints)
{
    // A count below zero is no points at all, like zero: nothing is checked
    // against it, nothing is written and the run succeeds.  The lengths,
    // records and stream beside it would make one valid image.
    for (int32_t n : {-1, INT32_MIN}) {
        Workspace s;
        CamProduct p = fixture::makeCam({3});
        p.numPoints.assign(1, n);
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 0) << n << r.err;
        EXPECT_EQ(r.out, kOpened) << n;
        EXPECT_EQ(r.err, "") << n;
        EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{}) << n;
    }
}

TEST(Dump, StemIsTheTimeRecordUpToItsFirstNul)
{
    struct Case {
        std::string record;
        std::string stem;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},       {std::string("\0BCDEFGHIJKLMNOP", 16), ""},
        {std::string("ABCD\0FGHIJKLMNOP", 16), "ABCD"}, {std::string(".\0CDEFGHIJKLMNOP", 16), "."},
        {std::string("..\0DEFGHIJKLMNOP", 16), ".."},   {"2026-12-15 06:41", "2026-12-15 06:41"},
    };
    for (const Case &c : cases) {
        Workspace s;
        CamProduct p = fixture::makeCam({4});
        p.times = c.record;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 0) << c.stem << r.err;
        EXPECT_EQ(r.out, kOpened + pointLines(p, 1));
        EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{c.stem + ".jpg"});
        EXPECT_EQ(fixture::readFile(s.out + "/" + c.stem + ".jpg"), p.stream);
    }
}

// Points that would share a file name in one run all keep their images: a
// later one goes under "<stem>_<index>.jpg" (then "_2", "_3", ... should
// that be taken too), with one line naming both points and the name used;
// the status stays 0.  A file of that name from an earlier run is still
// overwritten.
TEST(Dump, SharedFileNamesKeepEveryImage)
{
    Workspace s;
    CamProduct p = fixture::makeCam({2, 3, 4, 5, 1});
    p.stream = "abXYZ1234vwxyzQ";
    p.times = std::string("A") + std::string(15, '\0') + "A" + std::string(15, '\0') + "A_1" +
              std::string(13, '\0') + "A" + std::string(15, '\0') + "B" + std::string(15, '\0');
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    ASSERT_TRUE(fixture::writeFile(s.out + "/A_1.jpg", "from an earlier run"));
    Result r = runner::run({s.product, s.out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fixture::dumpStdout(p));
    EXPECT_EQ(r.err, joinLines({
                         "[WARNING] point 1 has the file name \"A.jpg\" of point 0 in this run; "
                         "its image is written as \"A_1.jpg\".",
                         "[WARNING] point 2 has the file name \"A_1.jpg\" of point 1 in this run; "
                         "its image is written as \"A_1_2.jpg\".",
                         "[WARNING] point 3 has the file name \"A.jpg\" of point 0 in this run; "
                         "its image is written as \"A_3.jpg\".",
                     }));
    EXPECT_EQ(fixture::listDir(s.out),
              (std::vector<std::string>{"A.jpg", "A_1.jpg", "A_1_2.jpg", "A_3.jpg", "B.jpg"}));
    EXPECT_EQ(fixture::readFile(s.out + "/A.jpg"), "ab");
    EXPECT_EQ(fixture::readFile(s.out + "/A_1.jpg"), "XYZ");
    EXPECT_EQ(fixture::readFile(s.out + "/A_1_2.jpg"), "1234");
    EXPECT_EQ(fixture::readFile(s.out + "/A_3.jpg"), "vwxyz");
    EXPECT_EQ(fixture::readFile(s.out + "/B.jpg"), "Q");
}

// On a terminal, the bytes of a time stamp that a terminal would act on
// rather than show (C0 controls, DEL, C1 controls, bytes that are not
// valid UTF-8) are shown as \xHH; valid UTF-8 and the file names are left
// as they are, as is everything written into a pipe or a file.
TEST(Dump, TimeStampsReachATerminalHarmless)
{
    struct Case {
        const char *what;
        std::string stem; // at most 16 bytes
        std::string shown;
    };
    const Case cases[] = {
        {"escape sequence setting the title", "A\x1b]0;x\x07Z", "A\\x1B]0;x\\x07Z"},
        {"DEL and a carriage return", "A\x7f\rB", "A\\x7F\\x0DB"},
        {"valid UTF-8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"C1 control (CSI)",
         "A\xc2\x9b"
         "2J",
         "A\\xC2\\x9B2J"},
        {"invalid and cut sequences", "A\xff\xc3(\xe2\x82", "A\\xFF\\xC3(\\xE2\\x82"},
    };
    for (const Case &c : cases) {
        Workspace s;
        CamProduct p = fixture::makeCam({3});
        p.times = c.stem + std::string(16 - c.stem.size(), '\0');
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        Result r = runner::runOnTerminal({s.product, s.out});
        EXPECT_EQ(r.status, 0) << c.what << r.out;
        EXPECT_EQ(r.out, kOpened + "iPoints : 0\n  " + c.shown + "\n") << c.what;
        EXPECT_EQ(fixture::readFile(s.out + "/" + c.stem + ".jpg"), fixture::image(p, 0)) << c.what;
        // Into a pipe the stem is shown as it is.
        fixture::Workspace piped;
        ASSERT_TRUE(fixture::writeProduct(piped.product, fixture::camDatasets(p)));
        r = runner::run({piped.product, piped.out});
        EXPECT_EQ(r.out, kOpened + "iPoints : 0\n  " + c.stem + "\n") << c.what;
    }
}

TEST(Dump, ExistingFileIsTruncated)
{
    Workspace s;
    CamProduct p = fixture::makeCam({5});
    ASSERT_TRUE(fixture::writeFile(s.out + "/T000000000001000.jpg", std::string(1000, 'x')));
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    Result r = runner::run({s.product, s.out});
    EXPECT_EQ(r.status, 0);
    fixture::expectImages(p, s.out);
}

TEST(Dump, FileThatCannotBeOpenedStopsTheRunKeepingEarlierFiles)
{
    // Point 1 of three cannot be written; point 0's file stays.
    CamProduct p = fixture::makeCam({3, 4, 5});
    CamProduct done = fixture::makeCam({3});
    struct Case {
        const char *what;
        std::string record;                             // time record of point 1
        std::function<void(const Workspace &)> prepare; // what stands in the way
    };
    const std::string stem1 = p.times.substr(16, 16);
    const Case cases[] = {
        {"a directory of that name", stem1,
         [&](const Workspace &s) {
             ASSERT_EQ(mkdir((s.out + "/" + stem1 + ".jpg").c_str(), 0755), 0);
         }},
        // If the slash were followed, "AB/CDEFGHIJKLMN.jpg" would land in out/AB.
        {"a stem with a slash", "AB/CDEFGHIJKLMNO",
         [&](const Workspace &s) { ASSERT_EQ(mkdir((s.out + "/AB").c_str(), 0755), 0); }},
        {"a stem climbing out", std::string("../escape\0\0\0\0\0\0\0", 16),
         [](const Workspace &) {}},
    };
    for (const Case &c : cases) {
        Workspace s;
        CamProduct q = p;
        q.times.replace(16, 16, std::string(c.record.data(), 16));
        ASSERT_NO_FATAL_FAILURE(c.prepare(s));
        std::vector<std::string> want = fixture::listDir(s.out);
        want.push_back(p.times.substr(0, 16) + ".jpg");
        std::sort(want.begin(), want.end());
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(q)));
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.out, kOpened + pointLines(q, 2)) << c.what;
        EXPECT_EQ(r.err, joinLines(failureLines({"[ERROR] fopen() failure."}, s.product)))
            << c.what;
        EXPECT_EQ(fixture::readFile(s.out + "/" + p.times.substr(0, 16) + ".jpg"),
                  p.stream.substr(0, 3));
        EXPECT_EQ(fixture::listDir(s.out), want) << c.what;
        EXPECT_EQ(fixture::listDir(s.out + "/AB"), std::vector<std::string>{}) << c.what;
        EXPECT_FALSE(fixture::exists(s.tmp / "escape.jpg")) << c.what;
    }
}

TEST(Dump, ReadOnlyFileInTheWayFails)
{
    // Root may write any file: as root, the tool runs as an unprivileged
    // user who owns the read-only file, as a user would their own, and
    // reaches the product by its permissions (a worker keeps no
    // capability).
    const bool root = geteuid() == 0;
    Workspace s;
    ASSERT_EQ(chmod(s.tmp.path().c_str(), 0755), 0);
    CamProduct p = fixture::makeCam({3});
    std::string name = s.out + "/" + fixture::imageName(p, 0);
    ASSERT_TRUE(fixture::writeFile(name, "old"));
    ASSERT_EQ(chmod(name.c_str(), 0444), 0);
    if (root) {
        ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    Result r = root ? runner::runWrapped(runner::asNobody(), {s.product, s.out})
                    : runner::run({s.product, s.out});
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(r.out, kOpened + pointLines(p, 1));
    EXPECT_EQ(r.err, joinLines(failureLines({"[ERROR] fopen() failure."}, s.product)));
    EXPECT_EQ(fixture::readFile(name), "old");
    EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{fixture::imageName(p, 0)});
}

TEST(Dump, MissingOutputDirectoryFailsAtFirstPoint)
{
    TempDir tmp;
    CamProduct p = fixture::makeCam({3, 4});
    ASSERT_TRUE(fixture::writeProduct(tmp / "VORNEDFTS.h5", fixture::camDatasets(p)));
    Result r = runner::run({tmp / "VORNEDFTS.h5", tmp / "missing"});
    EXPECT_EQ(r.status, 40);
    EXPECT_EQ(r.out, kOpened + pointLines(p, 1));
    EXPECT_EQ(r.err, joinLines(failureLines({"[ERROR] fopen() failure."}, tmp / "VORNEDFTS.h5")));
    EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
}

TEST(Dump, NameLongerThanItsBufferIsNeverCut)
{
    // A directory path of `len` bytes: the name "<dir>/<16-byte stem>.jpg"
    // is len + 21 bytes and the buffer holds 4095 of them.  At 4075 the cut
    // name would end in ".jp", a path the system would accept.
    for (size_t len : {4074u, 4075u}) {
        TempDir tmp;
        std::string dir = tmp.path();
        while (dir.size() + 1 + 200 < len) {
            dir += "/" + std::string(200, 'd');
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        }
        dir += "/" + std::string(len - dir.size() - 1, 'e');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(dir.size(), len);

        CamProduct p = fixture::makeCam({6});
        ASSERT_TRUE(fixture::writeProduct(tmp / "VORNEDFTS.h5", fixture::camDatasets(p)));
        Result r = runner::run({tmp / "VORNEDFTS.h5", dir});
        if (len == 4074) {
            EXPECT_EQ(r.status, 0) << r.err;
            fixture::expectImages(p, dir);
        } else {
            EXPECT_EQ(r.status, 40);
            EXPECT_EQ(r.err,
                      joinLines(failureLines({"[ERROR] fopen() failure."}, tmp / "VORNEDFTS.h5")));
            EXPECT_EQ(fixture::listDir(dir), std::vector<std::string>{});
        }
    }
}

TEST(Dump, FailedWriteIsReportedNotHidden)
{
    // The output directory is a tmpfs of 64 KiB, mounted in a mount
    // namespace of the run's own (a user namespace too where the suite does
    // not run as root) and filled but for one page: point 0's image takes
    // that page, and point 1's finds the disk full.  An image of any size
    // must fail there (one far beyond any copy buffer too); an empty one
    // needs no page and succeeds, as does the empty image after it.  What
    // the tmpfs held is copied out beside it before the namespace goes.
    // As for the read-only mount of the fault tests, the directory lies
    // below /dev/shm, whose mount is made private in the namespace first.
    struct Case {
        const char *what;
        int32_t length; // of point 1
        int status;
    };
    const Case cases[] = {
        {"small image", 10, 40},
        {"4 MiB image", 4 << 20, 40},
        {"empty image", 0, 0},
    };
    const std::string script =
        "m=$(findmnt -n -f -o TARGET --target \"$0\") && mount --make-private \"$m\" && "
        "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$0\" && "
        "head -c 61440 /dev/zero >\"$0/filler\" || exit 99; "
        "\"$@\"; status=$?; cp -a \"$0/.\" \"$0.after\" && exit $status";
    std::vector<std::string> unshare = {"unshare", "-m", "--propagation", "unchanged"};
    if (geteuid() != 0) {
        unshare.push_back("-r");
    }
    for (const Case &c : cases) {
        TempDir tmp("/dev/shm");
        struct {
            std::string product, out;
        } s = {tmp / "VORNEDFTS.h5", tmp / "out"};
        ASSERT_EQ(mkdir(s.out.c_str(), 0755), 0);
        std::string after = s.out + ".after";
        ASSERT_EQ(mkdir(after.c_str(), 0755), 0);
        CamProduct p = fixture::makeCam({3, c.length, 0});
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        std::vector<std::string> wrapper = unshare;
        wrapper.insert(wrapper.end(), {"--", "sh", "-c", script, s.out});
        Result r = runner::runWrapped(wrapper, {s.product, s.out});
        ASSERT_NE(r.status, 99) << c.what << ": cannot mount a small tmpfs here: " << r.err;
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
            fixture::expectImages(p, after, {"filler"});
        } else {
            EXPECT_EQ(runner::toolErrLines(r.err),
                      fixture::failureLines({"[ERROR] fwrite() failure."}, s.product))
                << c.what;
            // Progress stops at the failing point; point 0's image stays.
            EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 2)) << c.what;
            EXPECT_EQ(fixture::readFile(after + "/" + p.times.substr(0, 16) + ".jpg"),
                      fixture::image(p, 0))
                << c.what;
            EXPECT_EQ(fixture::listDir(after).size(), 3u) << c.what;
        }
    }
}

// A full disk where writers are ahead of the dump: the images they write
// may take the room the dump's point needed, which then must fail exactly
// where writing one by one fails, its file as full as that leaves it.
// Point 0's file is a FIFO no one reads until the tmpfs is full (or ten
// seconds have passed), so that the dump is held there while the writers
// take the one free page of the tmpfs (as in
// the test above); point 1's image needs two, so that its own writer
// fails and leaves it, and one of the later images, of 10 bytes, gets the
// page.  Writing one by one, point 1 gets the page, 4096 of its bytes, and
// fails.
TEST(Dump, FullDiskMeetsTheDumpWhereItMeetsOneWriter)
{
    fixture::ScopedEnv writers("FTS_CAM_DUMP_WRITERS", "4");
    const std::string script =
        "m=$(findmnt -n -f -o TARGET --target \"$0\") && mount --make-private \"$m\" && "
        "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$0\" && "
        "head -c 61440 /dev/zero >\"$0/filler\" && mkfifo \"$0/$1\" || exit 99; "
        "(i=0; while [ \"$(stat -f -c %a \"$0\")\" -gt 0 ] && [ $i -lt 1000 ]; do "
        "sleep 0.01; i=$((i + 1)); done; timeout 60 cat \"$0/$1\" >/dev/null) & shift; "
        "\"$@\"; status=$?; wait; cp -a \"$0/.\" \"$0.after\" && exit $status";
    std::vector<std::string> unshare = {"unshare", "-m", "--propagation", "unchanged"};
    if (geteuid() != 0) {
        unshare.push_back("-r");
    }
    TempDir tmp("/dev/shm");
    std::string product = tmp / "VORNEDFTS.h5";
    std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::string after = out + ".after";
    ASSERT_EQ(mkdir(after.c_str(), 0755), 0);
    std::vector<int32_t> lengths(30, 10);
    lengths[0] = 3;
    lengths[1] = 8192;
    CamProduct p = fixture::makeCam(lengths);
    ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(p)));
    std::vector<std::string> wrapper = unshare;
    wrapper.insert(wrapper.end(), {"--", "sh", "-c", script, out, fixture::imageName(p, 0)});
    Result r = runner::runWrapped(wrapper, {product, out});
    ASSERT_NE(r.status, 99) << "cannot mount a small tmpfs here: " << r.err;
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(runner::toolErrLines(r.err),
              fixture::failureLines({"[ERROR] fwrite() failure."}, product));
    EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 2));
    EXPECT_EQ(
        fixture::listDir(after),
        (std::vector<std::string>{fixture::imageName(p, 0), fixture::imageName(p, 1), "filler"}));
    EXPECT_EQ(fixture::readFile(after + "/" + fixture::imageName(p, 1)),
              fixture::image(p, 1).substr(0, 4096));
}

// A file size limit below an image (ulimit -f) fails that image's write,
// which is reported as any failed write is, instead of ending the run by
// the signal the limit raises.
TEST(Dump, FileSizeLimitFailsTheWrite)
{
    CamProduct p = fixture::makeCam({3, 4000, 5});
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    Result r = runner::runWrapped({"bash", "-c", "ulimit -f 1 && exec \"$@\"", "bash"},
                                  {s.product, s.out});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(runner::toolErrLines(r.err), failureLines({"[ERROR] fwrite() failure."}, s.product));
    EXPECT_EQ(r.out, kOpened + pointLines(p, 2));
    EXPECT_EQ(fixture::readFile(s.out + "/" + fixture::imageName(p, 0)), fixture::image(p, 0));
}

// Both streams into one file (`>log 2>&1`): each error line comes after
// the progress printed before it, the library's own report too, so that
// the last lines before an error name where the run stopped.
TEST(Dump, CombinedLogKeepsErrorsAfterTheLinesBeforeThem)
{
    CamProduct p = fixture::makeCam({3, 4, 5});
    // An image that cannot be written: a directory in the way at point 1.
    {
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        ASSERT_EQ(mkdir((s.out + "/" + fixture::imageName(p, 1)).c_str(), 0755), 0);
        std::string log = s.tmp / "log";
        Result r =
            runner::runWrapped({"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log}, {s.product, s.out});
        EXPECT_EQ(r.status, 40);
        EXPECT_EQ(fixture::readFile(log),
                  kOpened + pointLines(p, 2) +
                      joinLines(failureLines({"[ERROR] fopen() failure."}, s.product)));
    }
    // A dataset missing: the library's report of the failed open follows
    // the lines of the three datasets opened before.
    {
        Workspace s;
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        ds.pop_back();
        ASSERT_TRUE(fixture::writeProduct(s.product, ds));
        std::string log = s.tmp / "log";
        Result r =
            runner::runWrapped({"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log}, {s.product, s.out});
        EXPECT_EQ(r.status, 40);
        std::string text = fixture::readFile(log);
        EXPECT_EQ(text.find(fixture::openedLines(3) + "HDF5-DIAG: "), 0u) << text;
        std::vector<std::string> want = runner::lines(fixture::openedLines(3));
        for (const std::string &l :
             fixture::readFailureLines({"ERROR: H5Dopen function failure.",
                                        "[ERROR] readDataset(\"/CAM/time_CAM\") failure."},
                                       s.product)) {
            want.push_back(l);
        }
        EXPECT_EQ(runner::toolErrLines(text), want);
    }
}

TEST(Dump, ProductBreakingARelationIsRefusedBeforeAnyFile)
{
    struct Case {
        const char *what;
        std::vector<int32_t> numPoints;
        std::vector<int32_t> lengths;
        size_t time_bytes;
        size_t stream_bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty numPoints",
         {},
         {3},
         16,
         3,
         "[ERROR] numPoints holds 0 bytes; at least 4 are needed."},
        {"too few lengths",
         {4},
         {1, 1, 1},
         64,
         3,
         "[ERROR] fileSize_CAM holds 3 lengths for 4 points."},
        {"too few time records",
         {3},
         {1, 1, 1},
         47,
         3,
         "[ERROR] time_CAM holds 47 bytes; 3 points need 48."},
        {"negative length", {3}, {3, -1, 5}, 48, 8, "[ERROR] fileSize_CAM[1] is negative (-1)."},
        {"lengths past the stream",
         {3},
         {3, 0, 6},
         48,
         8,
         "[ERROR] the first 3 lengths of fileSize_CAM add up to 9 bytes; data_CAM holds 8."},
        {"lengths wrapping 32 bits",
         {3},
         {INT32_MAX, INT32_MAX, 4},
         48,
         8,
         "[ERROR] the first 3 lengths of fileSize_CAM add up to 4294967298 bytes; data_CAM "
         "holds 8."},
    };
    for (const Case &c : cases) {
        Workspace s;
        CamProduct p;
        p.numPoints = c.numPoints;
        p.lengths = c.lengths;
        p.times = std::string(c.time_bytes, 'T');
        p.stream = std::string(c.stream_bytes, 'S');
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.out, kOpened) << c.what;
        EXPECT_EQ(r.err, joinLines(failureLines({c.message}, s.product))) << c.what;
        EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{}) << c.what;
        // In a combined log, after the lines of the datasets opened.
        std::string log = s.tmp / "log";
        runner::runWrapped({"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log}, {s.product, s.out});
        EXPECT_EQ(fixture::readFile(log), kOpened + joinLines(failureLines({c.message}, s.product)))
            << c.what;
    }
}

TEST(Dump, OnlyTheFirstNLengthsAndRecordsCount)
{
    // Entries past N are never looked at, even when they would be refused.
    Workspace s;
    CamProduct p = fixture::makeCam({2, 3});
    CamProduct stored = p;
    stored.lengths.push_back(-7);
    stored.times += "EXTRA";
    stored.stream += "unused";
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(stored)));
    Result r = runner::run({s.product, s.out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fixture::dumpStdout(p));
    fixture::expectImages(p, s.out);
}

// The relation check on store contents the reader cannot produce cheaply:
// images running past 2 GiB into the stream (64-bit offsets, exact to the
// byte at the stream's end) and a numPoints too short to hold N.
TEST(CamRelations, StreamsPastTwoGibibytesAndShortNumPoints)
{
    int32_t lengths[2] = {INT32_MAX, 1};
    int32_t two = 2;
    int16_t short_n = 1;
    char times[32] = {0};
    struct Case {
        const char *what;
        void *numPoints;
        size_t numPoints_bytes;
        size_t stream_bytes; // declared size only: the check never reads the stream
        int ret;
        int32_t n;
        std::string message;
    };
    const Case cases[] = {
        {"images end exactly at the end of a 2 GiB stream", &two, 4, (size_t)INT32_MAX + 1, 0, 2,
         ""},
        {"one byte short of 2 GiB", &two, 4, (size_t)INT32_MAX, 9, 0,
         "[ERROR] the first 2 lengths of fileSize_CAM add up to 2147483648 bytes; data_CAM holds "
         "2147483647.\n"},
        {"two-byte numPoints", &short_n, 2, 16, 9, 0,
         "[ERROR] numPoints holds 2 bytes; at least 4 are needed.\n"},
    };
    char stream_placeholder[1];
    for (const Case &c : cases) {
        initGlobal();
        g_fts.numPoints.data = c.numPoints;
        g_fts.numPoints.memsz = c.numPoints_bytes;
        g_fts.fileSize_CAM.data = lengths;
        g_fts.fileSize_CAM.memsz = sizeof(lengths);
        g_fts.time_CAM.data = times;
        g_fts.time_CAM.memsz = sizeof(times);
        g_fts.data_CAM.data = stream_placeholder;
        g_fts.data_CAM.memsz = c.stream_bytes;
        int32_t n = -1;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(checkCamRelations(&n), c.ret) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.what;
        EXPECT_EQ(n, c.n) << c.what;
        initGlobal(); // the buffers are not the store's to free
    }
}
