// Writers ahead of the dump: whatever ends a run, the output directory holds
// what writing the images one by one would have left there, and the lines
// are the same.  The number of writers is set for each test, so that several
// run on any machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "runner.h"

using fixture::CamProduct;
using fixture::imageName;
using fixture::Workspace;
using runner::Result;

namespace {

const std::string kOpened = fixture::openedLines();

// Whether the library can read a stream's chunks one at a time (1.10.5 on):
// the dump then writes from windows of decoded chunks.
#if H5_VERSION_GE(1, 10, 5)
const bool kChunksRead = true;
#else
const bool kChunksRead = false;
#endif

} // namespace

// The dump is held inside point 5 (its file a FIFO, its image larger than a
// pipe holds) until the writers ahead have made the files of later points;
// then the run is made to fail in each way it can there.  Point 9's name is
// taken, before the run, by a file that is not the tool's: no writer ahead
// may touch it, and only the dump, in its turn, overwrites it.
TEST(WritersAhead, AFailureLeavesWhatWritingOneByOneLeaves)
{
    fixture::ScopedEnv writers("FTS_CAM_DUMP_WRITERS", "4");
    struct Case {
        const char *what;
        std::function<void(pid_t tool, const Workspace &s)> act;
        std::string line;   // the tool's failure line; empty: the run succeeds
        size_t shown = 6;   // points whose lines are printed
        bool moved = false; // the output directory was moved to "moved"
    };
    auto killed = [](pid_t tool, int sig, bool to_worker) {
        pid_t worker = fixture::childOf(tool);
        ASSERT_GT(worker, 0);
        kill(to_worker ? worker : tool, sig);
        // The worker cannot finish point 5 while the FIFO is full.
        EXPECT_TRUE(fixture::awaitTrue([&]() { return !fixture::alive(worker); }));
    };
    const Case cases[] = {
        {"nothing goes wrong", [](pid_t, const Workspace &) {}, ""},
        {"the product rewritten in place",
         [](pid_t, const Workspace &s) { ASSERT_TRUE(fixture::rewriteInPlace(s.product)); },
         "[ERROR] the product changed while its images were being written."},
        {"a stop request to the process started",
         [&](pid_t tool, const Workspace &) { killed(tool, SIGTERM, false); },
         "[ERROR] the run was ended by signal 15 (SIGTERM) while writing the images."},
        {"the worker killed outright",
         [&](pid_t tool, const Workspace &) { killed(tool, SIGKILL, true); },
         "[ERROR] the run was ended by signal 9 (SIGKILL) while writing the images."},
        {"the output directory moved",
         [](pid_t, const Workspace &s) {
             ASSERT_EQ(rename(s.out.c_str(), (s.tmp / "moved").c_str()), 0);
         },
         "[ERROR] fopen() failure.", 7, true},
    };
    std::vector<int32_t> lengths(40, 700);
    lengths[5] = 1 << 20;
    std::vector<int> storages = {-1};
    if (kChunksRead) {
        storages.push_back(1); // deflate in chunks of 1 MiB: point 5 spans two
    }
    for (int deflate : storages) {
        CamProduct p = fixture::makeCam(lengths, 7);
        p.filters.deflate = deflate;
        p.stream_chunk = deflate < 0 ? 0 : 1 << 20;
        for (const Case &c : cases) {
            std::string what = std::string(c.what) + (deflate < 0 ? "" : ", in chunks");
            Workspace s;
            ASSERT_TRUE(fixture::writeOldProduct(s.product, p));
            const std::string theirs = s.out + "/" + imageName(p, 9);
            ASSERT_TRUE(fixture::writeFile(theirs, "not the tool's"));
            std::string received;
            Result r = runner::runHeldAt(
                {s.product, s.out}, s.out + "/" + imageName(p, 5),
                [&](pid_t tool) {
                    ASSERT_TRUE(fixture::awaitTrue([&]() {
                        return fixture::exists(s.out + "/" + imageName(p, 12));
                    })) << what
                        << ": no writer went ahead of the dump";
                    c.act(tool, s);
                },
                &received);

            EXPECT_EQ(r.signal, 0) << what;
            // Whole, but where a signal ended the run inside it.
            EXPECT_TRUE(received == fixture::image(p, 5).substr(0, received.size()) &&
                        (received.size() == (size_t)lengths[5] ||
                         c.line.find("signal") != std::string::npos))
                << what << ": " << received.size() << " bytes";
            if (c.line.empty()) {
                EXPECT_EQ(r.status, 0) << what << r.err;
                EXPECT_EQ(r.out, fixture::dumpStdout(p)) << what;
                EXPECT_EQ(r.err, "") << what;
                for (size_t i = 0; i < lengths.size(); i++) {
                    if (i != 5) {
                        EXPECT_EQ(fixture::readFile(s.out + "/" + imageName(p, i)),
                                  fixture::image(p, i))
                            << what << ": point " << i;
                    }
                }
                continue;
            }
            EXPECT_EQ(r.status, 40) << what << r.err;
            EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, c.shown)) << what;
            EXPECT_EQ(runner::toolErrLines(r.err), fixture::failureLines({c.line}, s.product))
                << what;
            const std::string dir = c.moved ? s.tmp / "moved" : s.out;
            std::vector<std::string> left;
            for (size_t i = 0; i <= 5; i++) {
                left.push_back(imageName(p, i));
            }
            left.push_back(imageName(p, 9));
            EXPECT_EQ(fixture::listDir(dir), left) << what;
            for (size_t i = 0; i < 5; i++) {
                EXPECT_EQ(fixture::readFile(dir + "/" + imageName(p, i)), fixture::image(p, i))
                    << what << ": point " << i;
            }
            EXPECT_EQ(fixture::readFile(dir + "/" + imageName(p, 9)), "not the tool's") << what;
        }
    }
}

// The product rewritten while the dump is held between two points (at the
// line of point 6, which has the name of point 0, on a standard error that
// is full), once the writers have written points after it: the run fails
// at point 6, whose image was written ahead, as it takes it, and no file of
// a later point stays.
TEST(WritersAhead, AProductChangedBetweenTwoPointsFailsAtTheNext)
{
    fixture::ScopedEnv writers("FTS_CAM_DUMP_WRITERS", "4");
    CamProduct p = fixture::makeCam(std::vector<int32_t>(40, 700), 3);
    p.times.replace(6 * 16, 16, p.times.substr(0, 16));
    const std::string stem = imageName(p, 0).substr(0, imageName(p, 0).size() - 4);
    std::vector<std::string> left;
    for (size_t i = 0; i < 6; i++) {
        left.push_back(imageName(p, i));
    }
    left.push_back(stem + "_6.jpg");
    std::sort(left.begin(), left.end());
    std::vector<int> storages = {-1};
    if (kChunksRead) {
        storages.push_back(1);
    }
    for (int deflate : storages) {
        const char *what = deflate < 0 ? "in the product" : "in chunks";
        p.filters.deflate = deflate;
        p.stream_chunk = deflate < 0 ? 0 : 1 << 20;
        Workspace s;
        ASSERT_TRUE(fixture::writeOldProduct(s.product, p));
        Result r = runner::runErrorsHeld({s.product, s.out}, [&](pid_t tool) {
            // The dump at point 6's line, the writers past point 20.
            ASSERT_TRUE(fixture::awaitTrue([&]() {
                pid_t worker = fixture::childOf(tool);
                return worker > 0 && fixture::inWriteTo(worker, STDERR_FILENO) &&
                       fixture::exists(s.out + "/" + imageName(p, 20));
            })) << what
                << ": the dump was not held, or no writer went ahead of it";
            ASSERT_TRUE(fixture::rewriteInPlace(s.product));
        });

        EXPECT_EQ(r.status, 40) << what << r.err;
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 7)) << what;
        EXPECT_EQ(runner::toolErrLines(r.err),
                  fixture::failureLines(
                      {"[WARNING] point 6 has the file name \"" + stem +
                           ".jpg\" of point 0 in this run; its image is written as \"" + stem +
                           "_6.jpg\".",
                       "[ERROR] the product changed while its images were being written."},
                      s.product))
            << what;
        EXPECT_EQ(fixture::listDir(s.out), left) << what;
        for (size_t i = 0; i < 6; i++) {
            EXPECT_EQ(fixture::readFile(s.out + "/" + imageName(p, i)), fixture::image(p, i))
                << what << ": point " << i;
        }
    }
}

// Standard output closed while the writers are ahead (the progress piped
// into `head`) ends the run by SIGPIPE: the images left are those of the
// points before the one the dump was at, each whole, and perhaps that
// point's, begun; none after it.
TEST(WritersAhead, ClosedStandardOutputLeavesTheImagesBeforeThePoint)
{
    fixture::ScopedEnv writers("FTS_CAM_DUMP_WRITERS", "4");
    CamProduct p = fixture::makeCam(std::vector<int32_t>(10000, 3));
    Workspace s;
    ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
    Result r = runner::runWrapped(
        {"bash", "-c", "\"$@\" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}", "bash"},
        {s.product, s.out});
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_EQ(runner::toolErrLines(r.err),
              fixture::failureLines(
                  {"[ERROR] the run was ended by signal 13 (SIGPIPE) while writing the images."},
                  s.product));
    std::vector<std::string> files = fixture::listDir(s.out);
    ASSERT_LT(files.size(), 10000u);
    for (size_t i = 0; i < files.size(); i++) {
        ASSERT_EQ(files[i], imageName(p, i)) << "a gap before point " << i;
        std::string bytes = fixture::readFile(s.out + "/" + files[i]);
        if (i + 1 < files.size()) {
            EXPECT_EQ(bytes, fixture::image(p, i)) << "point " << i;
        } else {
            EXPECT_EQ(bytes, fixture::image(p, i).substr(0, bytes.size())) << "point " << i;
        }
    }
}
