// Images copied straight from the product file: when the reading stage
// leaves the image stream there, the ways the dump copies it, and what it
// does when the product is not what was checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "fixture.h"
#include "global.h"
#include "main.h"
#include "product_copy.h"
#include "read_fts_dataset.h"
#include "runner.h"

using fixture::CamProduct;
using fixture::DatasetSpec;
using fixture::TempDir;
using fixture::Workspace;
using runner::Result;

namespace {

const std::string kOpened = fixture::openedLines();
const std::string kChanged = "[ERROR] the product changed while its images were being written.";
const std::string kStatusChanged = "[WARNING] the product's attributes changed during the run; its "
                                   "size and modification time did not.";

// Where the library says a dataset's bytes begin, -1 if it keeps none in one
// block of the file.
int64_t datasetOffset(const std::string &product, const char *path)
{
    hid_t file = H5Fopen(product.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dset = file >= 0 ? H5Dopen2(file, path, H5P_DEFAULT) : -1;
    haddr_t off = dset >= 0 ? H5Dget_offset(dset) : HADDR_UNDEF;
    if (dset >= 0) {
        H5Dclose(dset);
    }
    if (file >= 0) {
        H5Fclose(file);
    }
    return off == HADDR_UNDEF ? -1 : (int64_t)off;
}

// Whether the library opens the dataset at `path` of `product` (its error
// report silenced).
bool libraryOpens(const std::string &product, const char *path)
{
    H5E_auto2_t func;
    void *data;
    H5Eget_auto2(H5E_DEFAULT, &func, &data);
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    hid_t file = H5Fopen(product.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dset = file >= 0 ? H5Dopen2(file, path, H5P_DEFAULT) : -1;
    if (dset >= 0) {
        H5Dclose(dset);
    }
    if (file >= 0) {
        H5Fclose(file);
    }
    H5Eset_auto2(H5E_DEFAULT, func, data);
    return dset >= 0;
}

// Lengths of a product whose images need every loop of the copy: empty ones,
// small ones, and one larger than the buffer of the copy without the kernel.
const std::vector<int32_t> kMixedLengths = {5, 0, 700 * 1024, 1, 0, 3000};

} // namespace

// How the reading stage keeps the image stream: left in the product in one
// block, left there in chunks (HDF5 1.10.5 and later), or loaded.
enum class Kept { Contiguous, Chunks, Loaded };

#if H5_VERSION_GE(1, 10, 5)
const Kept kChunkedKept = Kept::Chunks;
#else
const Kept kChunkedKept = Kept::Loaded;
#endif

// In-process, whether the stream is left in the product is decided by how
// it is stored, and what is left there in one block is exactly the stream;
// the tool's images are the same either way.  A stream left there in
// chunks keeps its dataset open (with the file) until the store is
// released.  Whichever way, every library identifier the checks open is
// released.
TEST(StreamInProduct, LeftThereOnlyWhereItLiesAsStored)
{
    struct Case {
        const char *what;
        std::function<void(std::vector<DatasetSpec> &)> change;
        hsize_t userblock;
        Kept kept;
    };

    const Case cases[] = {
        {"contiguous", [](std::vector<DatasetSpec> &) {}, 0, Kept::Contiguous},
        {"contiguous after a user block", [](std::vector<DatasetSpec> &) {}, 4096,
         Kept::Contiguous},
        {"16-bit elements",
         [](std::vector<DatasetSpec> &ds) {
             ds[1].type = H5T_STD_U16BE;
             ds[1].dims[0] /= 2;
         },
         0, Kept::Contiguous},
        {"deflate", [](std::vector<DatasetSpec> &ds) { ds[1].filters.deflate = 1; }, 0,
         kChunkedKept},
        {"chunked", [](std::vector<DatasetSpec> &ds) { ds[1].chunk = 1000; }, 0, kChunkedKept},
        {"compact", [](std::vector<DatasetSpec> &ds) { ds[1].compact = true; }, 0, Kept::Loaded},
        {"compound elements",
         [](std::vector<DatasetSpec> &ds) {
             ds[1].type = H5Tcreate(H5T_COMPOUND, 2); // closed once written
             H5Tinsert(ds[1].type, "a", 0, H5T_STD_U8LE);
             H5Tinsert(ds[1].type, "b", 1, H5T_STD_U8LE);
             ds[1].dims[0] /= 2;
         },
         0, Kept::Loaded},
        {"compound elements, chunked",
         [](std::vector<DatasetSpec> &ds) {
             ds[1].type = H5Tcreate(H5T_COMPOUND, 2); // closed once written
             H5Tinsert(ds[1].type, "a", 0, H5T_STD_U8LE);
             H5Tinsert(ds[1].type, "b", 1, H5T_STD_U8LE);
             ds[1].dims[0] /= 2;
             ds[1].chunk = 100;
         },
         0, Kept::Loaded},
    };
    CamProduct p = fixture::makeCam({3, 0, 5, 2000}); // an even number of bytes
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        c.change(ds);
        fixture::FileSpec spec;
        spec.userblock = c.userblock;
        ASSERT_TRUE(fixture::writeProduct(product, ds, spec));
        if (H5Tget_class(ds[1].type) == H5T_COMPOUND) {
            H5Tclose(ds[1].type);
        }
        std::string ids = fixture::openIdentifiers();

        initGlobal();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int ret = read_fts_dataset(product.c_str());
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, 0) << c.what << err;
        // The stream's dataset and so its file, where it is read in chunks.
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), c.kept == Kept::Chunks ? 2 : 0)
            << c.what;
        const Dataset &d = g_fts.data_CAM;
        EXPECT_EQ(d.memsz, p.stream.size()) << c.what;
        EXPECT_EQ(d.chunked != nullptr, c.kept == Kept::Chunks) << c.what;
        int fd = d.src_fd;
        if (c.kept == Kept::Contiguous) {
            EXPECT_EQ(d.data, nullptr) << c.what;
            ASSERT_GE(fd, 0) << c.what;
            EXPECT_GE(d.src_offset, c.userblock) << c.what;
            std::string bytes(d.memsz, '\0');
            EXPECT_EQ(pread(fd, &bytes[0], bytes.size(), (off_t)d.src_offset),
                      (ssize_t)bytes.size())
                << c.what;
            EXPECT_TRUE(bytes == p.stream) << c.what;
        } else if (c.kept == Kept::Chunks) {
            EXPECT_EQ(d.data, nullptr) << c.what;
            EXPECT_GE(fd, 0) << c.what;
        } else {
            EXPECT_EQ(fd, -1) << c.what;
            ASSERT_NE(d.data, nullptr) << c.what;
            EXPECT_TRUE(std::string((const char *)d.data, d.memsz) == p.stream) << c.what;
        }
        // The other datasets are always loaded.
        EXPECT_EQ(g_fts.time_CAM.src_fd, -1) << c.what;
        EXPECT_NE(g_fts.time_CAM.data, nullptr) << c.what;
        clearGlobal();
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << c.what;
        EXPECT_EQ(fixture::openIdentifiers(), ids) << c.what;
        EXPECT_EQ(g_fts.data_CAM.src_fd, -1) << c.what;
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.what << ": the product was left open";
        }

        std::string dir = tmp / "out";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        Result r = runner::run({product, dir});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
        fixture::expectImages(p, dir);
    }
}

// A stream created but never written reads as its fill value, whatever the
// file holds anywhere: it is never copied from the file, where the
// library's undefined address plus a user block's size would point into
// the product's own first bytes.  With and without a user block, with the
// default fill value (0) and another.
TEST(StreamInProduct, UnwrittenStreamGivesItsFillValue)
{
    struct Case {
        const char *what;
        hsize_t userblock;
        std::vector<uint8_t> fill;
    };
    const Case cases[] = {
        {"no user block, fill 0", 0, {}},
        {"512-byte user block, fill 0", 512, {}},
        {"4096-byte user block, fill 0", 4096, {}},
        {"no user block, fill 0xab", 0, {0xab}},
        {"512-byte user block, fill 0xab", 512, {0xab}},
    };
    CamProduct p = fixture::makeCam({1000, 3000});
    for (const Case &c : cases) {
        Workspace s;
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        ds[1].write = false;
        ds[1].fill = c.fill;
        fixture::FileSpec spec;
        spec.userblock = c.userblock;
        ASSERT_TRUE(fixture::writeProduct(s.product, ds, spec));
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
        char fill = c.fill.empty() ? '\0' : (char)c.fill[0];
        EXPECT_TRUE(fixture::readFile(s.out + "/" + fixture::imageName(p, 0)) ==
                    std::string(1000, fill))
            << c.what;
        EXPECT_TRUE(fixture::readFile(s.out + "/" + fixture::imageName(p, 1)) ==
                    std::string(3000, fill))
            << c.what;
    }
}

// The kernel calls that copy the images may be missing, or refuse a pair of
// file systems: each way down to pread and write gives the same files.
TEST(StreamInProduct, EveryWayOfCopyingGivesTheSameImages)
{
    struct Case {
        const char *what;
        const char *deny; // system calls refused, or empty
        int err;
    };
    const Case cases[] = {
        {"copy_file_range", "", 0},
        {"sendfile, copy_file_range refused across file systems", "copy_file_range", EXDEV},
        {"sendfile, copy_file_range missing", "copy_file_range", ENOSYS},
        {"pread and write", "copy_file_range,sendfile", EINVAL},
    };
    CamProduct p = fixture::makeCam(kMixedLengths, 3);
    for (const Case &c : cases) {
        Workspace s;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(p)));
        Result r = *c.deny == '\0'
                       ? runner::run({s.product, s.out})
                       : runner::runWrapped({FTS_DENY_SYSCALLS_BIN, c.deny, std::to_string(c.err)},
                                            {s.product, s.out});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
        fixture::expectImages(p, s.out);
    }
}

// In-process, each failure of the copy is told by its own line: the product
// that cannot be read, the image file that cannot be written, the product
// shorter than the recorded stream or changed since it was checked.  Each
// starts from every way of copying, as a run may have fallen back already.
TEST(StreamInProduct, CopyFailuresAreToldApart)
{
    TempDir tmp;
    const std::string bytes = "..........0123456789"; // the stream from offset 10
    ASSERT_TRUE(fixture::writeFile(tmp / "product", bytes));
    struct Case {
        const char *what;
        std::string src; // opened as the product
        std::string dst; // opened for writing
        uint64_t offset;
        uint64_t len;
        bool touch; // the product's time changed after it was checked
        std::string message;
    };
    const Case cases[] = {
        {"copied", tmp / "product", tmp / "image", 2, 7, false, ""},
        {"product cannot be read", tmp.path(), tmp / "image", 0, 4, false,
         "[ERROR] pread() failure on the product.\n"},
        {"image cannot be written", tmp / "product", "/dev/full", 0, 4, false,
         "[ERROR] fwrite() failure.\n"},
        {"product shorter than the stream", tmp / "product", tmp / "image", 5, 6, false,
         kChanged + "\n"},
        {"product changed since checked", tmp / "product", tmp / "image", 0, 4, true,
         kChanged + "\n"},
    };
    for (const Case &c : cases) {
        for (int way : {KERNEL_COPY_RANGE, KERNEL_SENDFILE, KERNEL_NONE}) {
            std::string what = std::string(c.what) + ", starting at way " + std::to_string(way);
            Dataset d;
            initDataset(&d);
            d.src_fd = open(c.src.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(d.src_fd, 0) << what;
            ASSERT_EQ(fstat(d.src_fd, &d.src_stat), 0);
            if (c.touch) {
                d.src_stat.st_mtim.tv_sec -= 1;
            }
            d.src_offset = 10;
            d.memsz = 10;
            int out = open(c.dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(out, 0) << what;
            CopyState state = {way, NULL, false, {0}, 0, false};
            ::testing::internal::CaptureStderr();
            int ret = copyFromProduct(&d, c.offset, c.len, out, &state);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << what;
            EXPECT_EQ(ret != 0, !c.message.empty()) << what;
            EXPECT_EQ(close(out), 0);
            if (c.message.empty()) {
                EXPECT_EQ(fixture::readFile(c.dst), bytes.substr(10 + c.offset, c.len)) << what;
            }
            free(state.bounce);
            clearDataset(&d);
        }
    }
}

// The product changing while images are written: the tool is held inside
// point 2 (its file is a FIFO and its image larger than a pipe holds) while
// the product is cut short, rewritten, removed or replaced.  Each ends the
// run at that point with a line of its own and status 40, never with a
// signal or a short image left as if written.  The same holds for a stream
// read in chunks, whose images are decoded ahead into memory: there point
// 2's image is always whole.  A change of its status alone (its mode, even
// to the same one, a new hard link), which moves its change time and
// leaves its bytes, lets the run end with 0 and one warning at the end.
TEST(StreamInProduct, ProductChangingMidRunStopsTheRun)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &product, const std::string &tmp)> act;
        bool image_whole;    // point 2's image was complete when the change was seen
        bool changed = true; // false: only its status changed (the run goes on)
    };
    const Case cases[] = {
        {"cut short",
         [](const std::string &product, const std::string &) {
             ASSERT_EQ(truncate(product.c_str(), 0), 0);
         },
         false},
        {"rewritten in place",
         [](const std::string &product, const std::string &) {
             ASSERT_TRUE(fixture::rewriteInPlace(product));
         },
         true},
        {"its mode changed",
         [](const std::string &product, const std::string &) {
             ASSERT_EQ(chmod(product.c_str(), 0600), 0);
         },
         true, false},
        {"its mode set to the one it has",
         [](const std::string &product, const std::string &) {
             struct stat st;
             ASSERT_EQ(stat(product.c_str(), &st), 0);
             ASSERT_EQ(chmod(product.c_str(), st.st_mode & 07777), 0);
         },
         true, false},
        {"given a new hard link",
         [](const std::string &product, const std::string &tmp) {
             ASSERT_EQ(link(product.c_str(), (tmp + "/linked.h5").c_str()), 0);
         },
         true, false},
        {"removed",
         [](const std::string &product, const std::string &) {
             ASSERT_EQ(unlink(product.c_str()), 0);
         },
         true},
        {"replaced",
         [](const std::string &product, const std::string &tmp) {
             ASSERT_TRUE(fixture::writeFile(tmp + "/other", "another file"));
             ASSERT_EQ(rename((tmp + "/other").c_str(), product.c_str()), 0);
         },
         true},
    };
    std::vector<int> storages(1, -1);
    if (kChunkedKept == Kept::Chunks) {
        storages.push_back(1); // deflate level 1: read in chunks
    }
    for (int deflate : storages) {
        CamProduct p = fixture::makeCam({3, 4, 1 << 20, 5}, 5);
        p.filters.deflate = deflate;
        for (const Case &c : cases) {
            std::string what = std::string(c.what) + (deflate < 0 ? "" : ", in chunks");
            Workspace s;
            ASSERT_TRUE(fixture::writeOldProduct(s.product, p));
            std::string received;
            Result r = runner::runHeldAt(
                {s.product, s.out}, s.out + "/" + fixture::imageName(p, 2),
                [&](pid_t) {
                    // The change time moves only once the coarse clock files
                    // are stamped by has passed the stamp it has.
                    struct stat st;
                    struct timespec now;
                    ASSERT_EQ(stat(s.product.c_str(), &st), 0);
                    do {
                        usleep(1000);
                        clock_gettime(CLOCK_REALTIME_COARSE, &now);
                    } while (now.tv_sec < st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec &&
                                                                now.tv_nsec <= st.st_ctim.tv_nsec));
                    c.act(s.product, s.tmp.path());
                },
                &received);

            EXPECT_EQ(r.signal, 0) << what;
            if (!c.changed) {
                EXPECT_EQ(r.status, 0) << what << r.err;
                EXPECT_EQ(r.out, fixture::dumpStdout(p)) << what;
                EXPECT_EQ(r.err, kStatusChanged + "\n") << what;
                EXPECT_TRUE(received == fixture::image(p, 2)) << what;
                // Point 2's file is the FIFO the image went through.
                for (size_t i : {0, 1, 3}) {
                    EXPECT_EQ(fixture::readFile(s.out + "/" + fixture::imageName(p, i)),
                              fixture::image(p, i))
                        << what << i;
                }
                continue;
            }
            EXPECT_EQ(r.status, 40) << what << r.err;
            EXPECT_EQ(r.out, kOpened + fixture::pointLines(p, 3)) << what;
            EXPECT_EQ(r.err, fixture::joinLines(fixture::failureLines({kChanged}, s.product)))
                << what;
            std::string img = fixture::image(p, 2);
            if (c.image_whole || deflate >= 0) {
                EXPECT_TRUE(received == img) << what << ": " << received.size() << " bytes";
            } else {
                EXPECT_LT(received.size(), img.size()) << what;
                EXPECT_TRUE(received == img.substr(0, received.size())) << what;
            }
            EXPECT_EQ(fixture::readFile(s.out + "/" + p.times.substr(0, 16) + ".jpg"),
                      fixture::image(p, 0))
                << what;
            EXPECT_FALSE(fixture::exists(s.out + "/" + p.times.substr(48, 16) + ".jpg")) << what;
        }
    }
}

// Whatever the library's read of the whole stream would refuse is refused
// in the reading stage, before any image is written: a stream that runs
// past the end of the space the file declares (its superblock's end-of-file
// address set one byte short), and a file cut inside the stream.  Later
// library releases refuse the first already when the dataset is opened,
// earlier ones when it is read: the test asks the library which.
TEST(StreamInProduct, StreamOutsideTheFileIsRefusedBeforeAnyImage)
{
    struct Case {
        const char *what;
        bool cut;   // cut the file itself instead of the declared size
        int opened; // progress lines
        std::vector<std::string> inner;
    };
    const Case cases[] = {
        {"declared one byte short",
         false,
         2,
         {"ERROR: H5Dread function failure.", "[ERROR] readDataset(\"/CAM/data_CAM\") failure."}},
        {"file cut one byte short", true, 0, {"[ERROR] H5Fopen() failure."}},
    };
    // Larger than the library's sieve buffer, so that its whole read goes to
    // the file in one piece; data_CAM written last, so that its bytes end
    // the file.
    CamProduct p = fixture::makeCam({40000, 50000}, 9);
    for (const Case &c : cases) {
        Workspace s;
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        std::rotate(ds.begin() + 1, ds.begin() + 2, ds.end());
        ASSERT_EQ(ds.back().path, "/CAM/data_CAM");
        ASSERT_TRUE(fixture::writeProduct(s.product, ds));
        struct stat st;
        ASSERT_EQ(stat(s.product.c_str(), &st), 0);
        ASSERT_EQ(datasetOffset(s.product, "/CAM/data_CAM") + (int64_t)p.stream.size(), st.st_size)
            << "the stream does not end the file";

        if (c.cut) {
            ASSERT_EQ(truncate(s.product.c_str(), st.st_size - 1), 0);
        } else {
            // Version 0 superblock, 8-byte addresses: end-of-file address at 40.
            std::string bytes = fixture::readFile(s.product);
            ASSERT_EQ(bytes[8], 0) << "not a version 0 superblock";
            uint64_t eoa = (uint64_t)st.st_size - 1;
            memcpy(&bytes[40], &eoa, 8);
            ASSERT_TRUE(fixture::writeFile(s.product, bytes));
        }
        int opened = c.opened;
        std::vector<std::string> inner = c.inner;
        if (!c.cut && !libraryOpens(s.product, "/CAM/data_CAM")) {
            opened = 1;
            inner[0] = "ERROR: H5Dopen function failure.";
        }
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.out, fixture::openedLines(opened)) << c.what;
        EXPECT_EQ(runner::toolErrLines(r.err), fixture::readFailureLines(inner, s.product))
            << c.what;
        EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{}) << c.what;
    }
}
