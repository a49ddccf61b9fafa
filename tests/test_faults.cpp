// Faults from outside the product: an output directory that cannot be
// written or that goes away during the run, library objects and memory left
// behind by failing runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "fixture.h"
#include "main.h"
#include "runner.h"

using fixture::CamProduct;
using fixture::DatasetSpec;
using fixture::TempDir;
using runner::Result;

namespace {

const std::string kOpened = fixture::openedLines();

std::string pointLines(const CamProduct &p, size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; i++) {
        s += "iPoints : " + std::to_string(i) + "\n  " + p.times.substr(16 * i, 16) + "\n";
    }
    return s;
}

std::vector<std::string> openFailure(const std::string &product)
{
    return {"[ERROR] fopen() failure.", "[ERROR] mainProc_FTS() failed.",
            "   file : \"" + product + "\""};
}

std::string stemFile(const CamProduct &p, size_t i)
{
    return p.times.substr(16 * i, 16) + ".jpg";
}

std::string image(const CamProduct &p, size_t i)
{
    size_t off = 0;
    for (size_t k = 0; k < i; k++) {
        off += (size_t)p.lengths[k];
    }
    return p.stream.substr(off, (size_t)p.lengths[i]);
}

} // namespace

TEST(Faults, OutputDirectoryThatCannotBeWrittenFailsAtTheFirstPoint)
{
    // Root ignores permission bits, so the directory is made unwritable by
    // means root cannot pass either: a read-only bind mount in a mount
    // namespace of the tool's own, or running the tool as an unprivileged
    // user.  Each wrapper's shell script gets the directory as $0 and the
    // tool's command line as "$@"; a probe run first shows that the
    // mechanism really keeps writes out of the directory.
    const bool root = geteuid() == 0;
    const std::string bind_ro = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"";
    struct Case {
        const char *what;
        std::vector<std::string> wrapper; // the directory is appended
        std::string script;               // what runs with the restriction in force
        bool needs_root;
    };
    const std::string as_nobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const Case cases[] = {
        {"read-only mount", {"unshare", "-m", "--", "sh", "-c"}, bind_ro + " && ", true},
        {"unprivileged user",
         root ? std::vector<std::string>(std::begin(as_nobody), std::end(as_nobody))
              : std::vector<std::string>{},
         "", false},
    };
    std::string skipped;
    for (const Case &c : cases) {
        if (c.needs_root && !root) {
            ADD_FAILURE() << c.what << ": needs root to mount; run the suite as root";
            continue;
        }
        TempDir tmp;
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0); // so that any user reaches the product
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        CamProduct p = fixture::makeCam({3, 4});
        fixture::writeProduct(product, fixture::camDatasets(p));
        fixture::writeFile(out + "/" + stemFile(p, 0), "old image");
        fixture::writeFile(out + "/keep.txt", "kept");
        ASSERT_EQ(chmod(out.c_str(), 0555), 0);

        // The wrapper around a shell: "sh -c SCRIPT DIR tool args...".
        std::vector<std::string> probe = c.wrapper, wrapper = c.wrapper;
        if (c.wrapper.empty() || c.wrapper[0] != "unshare") {
            probe.insert(probe.end(), {"sh", "-c"});
            wrapper.insert(wrapper.end(), {"sh", "-c"});
        }
        probe.push_back(c.script + "! touch \"$0/probe\" 2>/dev/null");
        probe.push_back(out);
        wrapper.push_back(c.script + "exec \"$@\"");
        wrapper.push_back(out);
        Result pr = runner::runWrapped(probe, {});
        if (pr.status != 0 || fixture::exists(out + "/probe")) {
            skipped +=
                std::string(c.what) + ": cannot make a directory unwritable here: " + pr.err + "\n";
            continue;
        }

        Result r = runner::runWrapped(wrapper, {product, out});
        EXPECT_EQ(r.status, 40) << c.what << r.err;
        EXPECT_EQ(r.out, kOpened + pointLines(p, 1)) << c.what;
        EXPECT_EQ(runner::toolErrLines(r.err), openFailure(product)) << c.what;
        EXPECT_EQ(fixture::listDir(out), (std::vector<std::string>{stemFile(p, 0), "keep.txt"}))
            << c.what;
        EXPECT_EQ(fixture::readFile(out + "/" + stemFile(p, 0)), "old image") << c.what;
        EXPECT_EQ(fixture::readFile(out + "/keep.txt"), "kept") << c.what;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(Faults, OutputDirectoryGoingAwayMidRunStopsAtTheNextPoint)
{
    // Point 2's file is a FIFO and its image far larger than a pipe holds,
    // so the tool is held inside point 2 until the test drains the FIFO:
    // the directory goes away at a known point without any timing.  The
    // tool must finish point 2 into the FIFO it already holds, then fail
    // to create point 3's file, and never bring the directory back.
    struct Case {
        const char *what;
        std::function<void(const std::string &out, const std::string &moved)> act;
        bool kept; // the earlier files live on in `moved`
    };
    const Case cases[] = {
        {"renamed",
         [](const std::string &out, const std::string &moved) {
             ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
         },
         true},
        {"removed",
         [](const std::string &out, const std::string &) {
             std::string cmd = "rm -rf '" + out + "'";
             ASSERT_EQ(system(cmd.c_str()), 0);
         },
         false},
        {"replaced by a file",
         [](const std::string &out, const std::string &moved) {
             ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
             fixture::writeFile(out, "not a directory");
         },
         true},
    };
    CamProduct p = fixture::makeCam({3, 4, 1 << 20, 5});
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        std::string moved = tmp / "moved";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        fixture::writeProduct(product, fixture::camDatasets(p));
        std::string fifo = out + "/" + stemFile(p, 2);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);

        std::string received;
        Result r = runner::runDuring({product, out}, [&](pid_t pid) {
            // A FIFO that no writer has opened yet reports nothing; the
            // minute is only a guard against a tool that never gets there.
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 60000) != 1) {
                ADD_FAILURE() << c.what << ": the tool never reached point 2";
                kill(pid, SIGKILL);
                return;
            }
            c.act(out, moved);
            char buf[65536];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0) {
                    received.append(buf, (size_t)n);
                } else if (n == 0) {
                    break; // the tool closed the file
                } else if (errno == EAGAIN || errno == EINTR) {
                    poll(&pfd, 1, 60000);
                } else {
                    ADD_FAILURE() << c.what << ": " << strerror(errno);
                    break;
                }
            }
        });
        close(fd);

        EXPECT_EQ(r.status, 40) << c.what << r.err;
        EXPECT_EQ(r.out, kOpened + pointLines(p, 4)) << c.what;
        EXPECT_EQ(runner::toolErrLines(r.err), openFailure(product)) << c.what;
        EXPECT_TRUE(received == image(p, 2)) << c.what << ": " << received.size() << " bytes";
        if (c.kept) {
            EXPECT_EQ(fixture::listDir(moved),
                      (std::vector<std::string>{stemFile(p, 0), stemFile(p, 1), stemFile(p, 2)}))
                << c.what;
            EXPECT_EQ(fixture::readFile(moved + "/" + stemFile(p, 0)), image(p, 0)) << c.what;
            EXPECT_EQ(fixture::readFile(moved + "/" + stemFile(p, 1)), image(p, 1)) << c.what;
        }
        struct stat st;
        if (std::string(c.what) == "replaced by a file") {
            EXPECT_EQ(fixture::readFile(out), "not a directory") << c.what;
        } else {
            EXPECT_NE(lstat(out.c_str(), &st), 0) << c.what << ": the directory came back";
        }
    }
}

// In-process: after each way a run can fail, once the store is released no
// HDF5 object may be left open.
TEST(Faults, EveryFailingRunLeavesNoLibraryObjectOpen)
{
    CamProduct p = fixture::makeCam({3, 0, 5});
    struct Case {
        const char *what;
        // Writes the product (or not) and prepares the output directory.
        std::function<void(const std::string &product, const std::string &out)> prepare;
    };
    auto with = [&](std::function<void(std::vector<DatasetSpec> &)> change) {
        return [=](const std::string &product, const std::string &out) {
            std::vector<DatasetSpec> ds = fixture::camDatasets(p);
            change(ds);
            fixture::writeProduct(product, ds);
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        };
    };
    const std::vector<uint8_t> negative = fixture::i32le({3, -1, 5});
    const Case cases[] = {
        {"missing file", [](const std::string &, const std::string &) {}},
        {"not HDF5",
         [](const std::string &product, const std::string &) {
             fixture::writeFile(product, "plain text, not a product\n");
         }},
        {"missing dataset", with([](std::vector<DatasetSpec> &ds) { ds.pop_back(); })},
        {"rank 8",
         with([](std::vector<DatasetSpec> &ds) { ds[1].dims = {2, 1, 1, 1, 1, 1, 1, 4}; })},
        {"byte size past 64 bits", with([](std::vector<DatasetSpec> &ds) {
             ds[1].type = H5T_STD_I64LE;
             ds[1].dims = {hsize_t(1) << 31, hsize_t(1) << 31};
             ds[1].write = false;
             ds[1].filters.deflate = 1;
         })},
        {"too large to allocate", with([](std::vector<DatasetSpec> &ds) {
             ds[1].dims = {hsize_t(1) << 40};
             ds[1].write = false;
             ds[1].filters.deflate = 1;
         })},
        {"variable-length times",
         [&](const std::string &product, const std::string &) {
             std::vector<DatasetSpec> ds = fixture::camDatasets(p);
             ds.pop_back();
             fixture::writeProduct(product, ds);
             fixture::addVlenDataset(product, "/CAM/time_CAM", {"a", "b", "c"},
                                     fixture::Vlen::String);
         }},
        {"corrupt chunk",
         [&](const std::string &product, const std::string &) {
             std::vector<DatasetSpec> ds = fixture::camDatasets(p);
             ds[2].filters.fletcher32 = true;
             ds[2].dims = {4};
             ds[2].bytes = fixture::text("LEN!LEN!LEN!LEN!");
             fixture::writeProduct(product, ds);
             fixture::corrupt(product, "LEN!LEN!");
         }},
        {"big-endian numPoints", with([](std::vector<DatasetSpec> &ds) {
             ds[0].type = H5T_STD_I32BE;
             ds[0].bytes = fixture::i32be({3});
         })},
        {"library fault kept from fuzzing",
         [](const std::string &product, const std::string &) {
             fixture::writeFile(product, fixture::readFile(std::string(FTS_TEST_DATA_DIR) +
                                                           "/VORNEDFTS_bad_header_checksum.h5"));
         }},
        {"negative length", with([&](std::vector<DatasetSpec> &ds) { ds[2].bytes = negative; })},
        {"missing output directory",
         [&](const std::string &product, const std::string &) {
             fixture::writeProduct(product, fixture::camDatasets(p));
         }},
        {"full device",
         [&](const std::string &product, const std::string &out) {
             fixture::writeProduct(product, fixture::camDatasets(p));
             ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
             ASSERT_EQ(symlink("/dev/full", (out + "/" + stemFile(p, 0)).c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        c.prepare(product, out);

        initGlobal();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int ret = read_fts_dataset(product.c_str());
        int dump_ret = ret == 0 ? out_cam_data(out.c_str()) : 0;
        ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        clearGlobal();
        EXPECT_TRUE(ret != 0 || dump_ret != 0) << c.what << ": the run did not fail";
        EXPECT_NE(err, "") << c.what;
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << c.what;
    }
}

TEST(Faults, ValgrindFindsNoLeakOrBadAccess)
{
#ifdef FTS_SANITIZED
    GTEST_SKIP() << "valgrind runs the plain build only";
#else
    // A successful run, and one that fails in each stage.
    struct Case {
        const char *what;
        bool drop_times;
        bool out_exists;
        int status;
    };
    const Case cases[] = {
        {"success", false, true, 0},
        {"reading fails", true, true, 40},
        {"dump fails", false, false, 40},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5, 1000}));
        if (c.drop_times) {
            ds.pop_back();
        }
        fixture::writeProduct(product, ds);
        if (c.out_exists) {
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        }
        Result r = runner::runWrapped({"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                                       "--show-leak-kinds=definite,indirect,possible",
                                       "--errors-for-leak-kinds=definite,indirect,possible"},
                                      {product, out});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("=="), std::string::npos) << c.what << "\n" << r.err;
    }
#endif
}
