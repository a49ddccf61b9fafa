// Faults from outside the product: an output directory that cannot be
// written or that goes away during the run, library objects and memory left
// behind by failing runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "fixture.h"
#include "global.h"
#include "main.h"
#include "out_fts_point.h"
#include "read_fts_dataset.h"
#include "refuse_syscalls.h"
#include "runner.h"

using fixture::CamProduct;
using fixture::DatasetSpec;
using fixture::TempDir;
using runner::Result;

namespace {

const std::string kOpened = fixture::openedLines();

using fixture::imageName;

std::string openFailure(const std::string &product)
{
    return fixture::joinLines(fixture::failureLines({"[ERROR] fopen() failure."}, product));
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
    //
    // The namespace keeps the propagation of the mounts it copies (a chroot,
    // whose root is no mount, allows no other), so the mount that holds the
    // directory is first made private in it, and nothing can reach the
    // system's own namespace.  That mount must be one the namespace sees:
    // /dev/shm is, even in a chroot.
    const bool root = geteuid() == 0;
    const std::string bind_ro =
        "m=$(findmnt -n -f -o TARGET --target \"$0\") && mount --make-private \"$m\" && "
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"";
    struct Case {
        const char *what;
        std::vector<std::string> wrapper; // the directory is appended
        std::string script;               // what runs with the restriction in force
        std::string base;                 // where the directory is made
        bool needs_root;
    };
    const char *tmpdir = getenv("TMPDIR");
    const Case cases[] = {
        {"read-only mount",
         {"unshare", "-m", "--propagation", "unchanged", "--", "sh", "-c"},
         bind_ro + " && ",
         "/dev/shm",
         true},
        {"unprivileged user", root ? runner::asNobody() : std::vector<std::string>{}, "",
         tmpdir != NULL && *tmpdir != '\0' ? tmpdir : "/tmp", false},
    };
    for (const Case &c : cases) {
        if (c.needs_root && !root) {
            ADD_FAILURE() << c.what << ": needs root to mount; run the suite as root";
            continue;
        }
        TempDir tmp(c.base);
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0); // so that any user reaches the product
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        CamProduct p = fixture::makeCam({3, 4});
        ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(p)));
        ASSERT_TRUE(fixture::writeFile(out + "/" + imageName(p, 0), "old image"));
        ASSERT_TRUE(fixture::writeFile(out + "/keep.txt", "kept"));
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
            ADD_FAILURE() << c.what << ": cannot make a directory unwritable here: " << pr.err;
            continue;
        }

        Result r = runner::runWrapped(wrapper, {product, out});
        EXPECT_EQ(r.status, 40) << c.what << r.err;
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 1)) << c.what;
        EXPECT_EQ(r.err, openFailure(product)) << c.what;
        EXPECT_EQ(fixture::listDir(out), (std::vector<std::string>{imageName(p, 0), "keep.txt"}))
            << c.what;
        EXPECT_EQ(fixture::readFile(out + "/" + imageName(p, 0)), "old image") << c.what;
        EXPECT_EQ(fixture::readFile(out + "/keep.txt"), "kept") << c.what;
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
             ASSERT_TRUE(fixture::writeFile(out, "not a directory"));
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
        ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(p)));
        std::string received;
        Result r = runner::runHeldAt(
            {product, out}, out + "/" + imageName(p, 2), [&](pid_t) { c.act(out, moved); },
            &received);

        EXPECT_EQ(r.status, 40) << c.what << r.err;
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 4)) << c.what;
        EXPECT_EQ(r.err, openFailure(product)) << c.what;
        EXPECT_TRUE(received == fixture::image(p, 2))
            << c.what << ": " << received.size() << " bytes";
        if (c.kept) {
            EXPECT_EQ(fixture::listDir(moved),
                      (std::vector<std::string>{imageName(p, 0), imageName(p, 1), imageName(p, 2)}))
                << c.what;
            EXPECT_EQ(fixture::readFile(moved + "/" + imageName(p, 0)), fixture::image(p, 0))
                << c.what;
            EXPECT_EQ(fixture::readFile(moved + "/" + imageName(p, 1)), fixture::image(p, 1))
                << c.what;
        }
        struct stat st;
        if (std::string(c.what) == "replaced by a file") {
            EXPECT_EQ(fixture::readFile(out), "not a directory") << c.what;
        } else {
            EXPECT_NE(lstat(out.c_str(), &st), 0) << c.what << ": the directory came back";
        }
    }
}

// A close that fails, as on a file system that reports a lost write only
// then (NFS, say), is reported and stops the run at that point, whether the
// image was copied from the product file or from the loaded stream.  In a
// child process, the reading stage runs first; then close is refused to it
// for good, and the dump stage runs.
TEST(Faults, FailedCloseOfAnImageStopsTheRun)
{
    CamProduct p = fixture::makeCam({3, 4, 5});
    for (int deflate : {-1, 1}) {
        std::string what = deflate < 0 ? "copied from the product" : "loaded";
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        CamProduct q = p;
        q.filters.deflate = deflate;
        ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(q)));
        Result r = runner::runInChild([&]() {
            initGlobal();
            if (read_fts_dataset(product.c_str()) != 0) {
                return 100;
            }
            if (!refuseSyscalls({SYS_close}, EIO)) {
                return 101;
            }
            return out_cam_data(out.c_str());
        });
        EXPECT_EQ(r.status, 9) << what << "\n" << r.err;
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 1)) << what;
        EXPECT_EQ(r.err, "[ERROR] fclose() failure.\n") << what;
        EXPECT_EQ(fixture::listDir(out), std::vector<std::string>{imageName(p, 0)}) << what;
        EXPECT_EQ(fixture::readFile(out + "/" + imageName(p, 0)), fixture::image(p, 0)) << what;
    }
}

// In-process: after each way a run can fail, once the store is released no
// HDF5 identifier of any kind (files, datasets, datatypes, dataspaces,
// property lists ...) and no descriptor may be left open.  The reading
// stage opens them; the dump stage holds one image file at a time.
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
            ASSERT_TRUE(fixture::writeProduct(product, ds));
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        };
    };
    const std::vector<uint8_t> negative = fixture::i32le({3, -1, 5});
    const Case cases[] = {
        {"missing file", [](const std::string &, const std::string &) {}},
        {"not HDF5",
         [](const std::string &product, const std::string &) {
             ASSERT_TRUE(fixture::writeFile(product, "plain text, not a product\n"));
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
        // 128 TiB: more than a process can map on x86-64, whatever the
        // system's overcommit policy.
        {"too large to allocate", with([](std::vector<DatasetSpec> &ds) {
             ds[1].dims.assign(1, hsize_t(1) << 47);
             ds[1].write = false;
             ds[1].filters.deflate = 1;
         })},
        {"variable-length times",
         [&](const std::string &product, const std::string &) {
             std::vector<DatasetSpec> ds = fixture::camDatasets(p);
             ds.pop_back();
             ASSERT_TRUE(fixture::writeProduct(product, ds));
             ASSERT_TRUE(fixture::addVlenDataset(product, "/CAM/time_CAM", {"a", "b", "c"},
                                                 fixture::Vlen::String));
         }},
        {"corrupt chunk",
         [&](const std::string &product, const std::string &) {
             std::vector<DatasetSpec> ds = fixture::camDatasets(p);
             ds[2].filters.fletcher32 = true;
             ds[2].dims.assign(1, 4);
             ds[2].bytes = fixture::text("LEN!LEN!LEN!LEN!");
             ASSERT_TRUE(fixture::writeProduct(product, ds));
             ASSERT_TRUE(fixture::corrupt(product, "LEN!LEN!"));
         }},
        {"big-endian numPoints", with([](std::vector<DatasetSpec> &ds) {
             ds[0].type = H5T_STD_I32BE;
             ds[0].bytes = fixture::i32be({3});
         })},
        {"library fault kept from fuzzing",
         [](const std::string &product, const std::string &) {
             ASSERT_TRUE(fixture::writeFile(
                 product, fixture::readFile(std::string(FTS_TEST_DATA_DIR) +
                                            "/VORNEDFTS_bad_header_checksum.h5")));
         }},
        {"full device",
         [&](const std::string &product, const std::string &out) {
             ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(p)));
             ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
             ASSERT_EQ(symlink("/dev/full", (out + "/" + imageName(p, 0)).c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        ASSERT_NO_FATAL_FAILURE(c.prepare(product, out));
        std::string ids = fixture::openIdentifiers();
        int fds = fixture::openDescriptors();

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
        EXPECT_EQ(fixture::openIdentifiers(), ids) << c.what;
        EXPECT_EQ(fixture::openDescriptors(), fds) << c.what;
    }
}

// valgrind cannot run a sanitizer build's tool: plain builds only.
#ifndef FTS_SANITIZED
TEST(Faults, ValgrindFindsNoLeakOrBadAccess)
{
    // A successful run, and one that fails in each stage; and a successful
    // run whose image stream is deflated in chunks, decoded on a thread of
    // its own where there is a second core.
    struct Case {
        const char *what;
        bool drop_times;
        bool out_exists;
        int status;
        int deflate;
    };
    const Case cases[] = {
        {"success", false, true, 0, -1},
        {"reading fails", true, true, 40, -1},
        {"dump fails", false, false, 40, -1},
        {"success, stream in chunks", false, true, 0, 1},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::string out = tmp / "out";
        CamProduct p = fixture::makeCam({3, 0, 5, 1000, 9000});
        p.filters.deflate = c.deflate;
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        if (c.drop_times) {
            ds.pop_back();
        }
        ASSERT_TRUE(fixture::writeProduct(product, ds));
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
}
#endif
