// The reading stage when a library call fails: each failure made to happen
// on purpose, in-process, through wrappers the linker puts between the tool
// and the HDF5 library (--wrap, see CMakeLists.txt).  Each is reported by a
// line of its own that names what failed, ends the stage there, and leaves
// nothing open once the store is released.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "global.h"
#include "main.h"
#include "read_fts_dataset.h"
#include "runner.h"
#include "stream_chunks.h"

using fixture::TempDir;

namespace {

// A library call to fail: its `nth` call from the moment it is armed.
struct Armed {
    const char *call;
    int nth;
    int seen;
};

std::vector<Armed> g_armed;

// Whether this call of `call` is to fail.
bool failHere(const char *call)
{
    for (Armed &a : g_armed) {
        if (strcmp(a.call, call) == 0 && ++a.seen == a.nth) {
            return true;
        }
    }
    return false;
}

} // namespace

// A wrapper that fails with `failed`, without calling the library, where
// armed; and one that calls the library first (a release still happens)
// and then reports failure where armed.
#define FAIL_INSTEAD(type, call, params, args, failed)                                             \
    type __real_##call params;                                                                     \
    type __wrap_##call params                                                                      \
    {                                                                                              \
        return failHere(#call) ? (failed) : __real_##call args;                                    \
    }
#define FAIL_AFTER(call)                                                                           \
    herr_t __real_##call(hid_t id);                                                                \
    herr_t __wrap_##call(hid_t id)                                                                 \
    {                                                                                              \
        herr_t status = __real_##call(id);                                                         \
        return failHere(#call) ? -1 : status;                                                      \
    }

extern "C" {
FAIL_INSTEAD(hid_t, H5Pcreate, (hid_t cls), (cls), -1)
FAIL_INSTEAD(herr_t, H5Pset_elink_cb, (hid_t lapl, H5L_elink_traverse_t func, void *data),
             (lapl, func, data), -1)
FAIL_INSTEAD(hid_t, H5Dget_create_plist, (hid_t dset), (dset), -1)
FAIL_INSTEAD(hid_t, H5Dget_type, (hid_t dset), (dset), -1)
FAIL_INSTEAD(H5T_class_t, H5Tget_class, (hid_t type), (type), H5T_NO_CLASS)
FAIL_INSTEAD(hid_t, H5Dget_space, (hid_t dset), (dset), -1)
FAIL_INSTEAD(H5S_class_t, H5Sget_simple_extent_type, (hid_t space), (space), H5S_NO_CLASS)
FAIL_INSTEAD(int, H5Sget_simple_extent_ndims, (hid_t space), (space), -1)
FAIL_INSTEAD(int, H5Sget_simple_extent_dims, (hid_t space, hsize_t *dims, hsize_t *maxdims),
             (space, dims, maxdims), -1)
FAIL_INSTEAD(size_t, H5Tget_size, (hid_t type), (type), 0)
FAIL_INSTEAD(htri_t, H5Tequal, (hid_t type1, hid_t type2), (type1, type2), -1)
FAIL_AFTER(H5Sclose)
FAIL_AFTER(H5Tclose)
FAIL_AFTER(H5Dclose)
FAIL_AFTER(H5Fclose)
}

TEST(LibraryFaults, EachFailureOfTheReadingStageIsToldByItsOwnLine)
{
    const std::string np = "[ERROR] readDataset(\"/exposureAttribute/numPoints\") failure.";
    struct Case {
        const char *what;
        std::vector<Armed> fail;
        int ret;
        int opened; // progress lines
        std::vector<std::string> err;
    };
    const Case cases[] = {
        // The open must not go ahead without its refusal of external links.
        {"access properties not created",
         {{"H5Pcreate", 1, 0}},
         -2,
         0,
         {"ERROR: H5Pcreate function failure.", np}},
        {"refusal of external links not set",
         {{"H5Pset_elink_cb", 1, 0}},
         -2,
         0,
         {"ERROR: H5Pset_elink_cb function failure.", np}},
        {"storage not examined",
         {{"H5Dget_create_plist", 1, 0}},
         -2,
         1,
         {"ERROR: dataset storage cannot be examined.", np}},
        {"type not obtained",
         {{"H5Dget_type", 1, 0}},
         -2,
         1,
         {"ERROR: H5Dget_type function failure.", np}},
        {"type of the fourth dataset not obtained",
         {{"H5Dget_type", 4, 0}},
         -2,
         4,
         {"ERROR: H5Dget_type function failure.",
          "[ERROR] readDataset(\"/CAM/time_CAM\") failure."}},
        {"type not examined",
         {{"H5Tget_class", 1, 0}},
         -2,
         1,
         {"ERROR: datatype cannot be examined.", np}},
        {"dataspace not obtained",
         {{"H5Dget_space", 1, 0}},
         -2,
         1,
         {"ERROR: H5Dget_space function failure.", np}},
        {"kind of dataspace not obtained",
         {{"H5Sget_simple_extent_type", 1, 0}},
         -2,
         1,
         {"ERROR: H5Sget_simple_extent_type function failure.", np}},
        {"rank not obtained",
         {{"H5Sget_simple_extent_ndims", 1, 0}},
         -2,
         1,
         {"ERROR: H5Sget_simple_extent_ndims function failure.", np}},
        {"extents not obtained",
         {{"H5Sget_simple_extent_dims", 1, 0}},
         -2,
         1,
         {"ERROR: H5Sget_simple_extent_dims function failure.", np}},
        {"element size not obtained",
         {{"H5Tget_size", 1, 0}},
         -2,
         1,
         {"ERROR: H5Tget_size function failure.", np}},
        {"type not compared",
         {{"H5Tequal", 1, 0}},
         -2,
         1,
         {"ERROR: H5Tequal function failure.", np}},
        {"dataspace not released",
         {{"H5Sclose", 1, 0}},
         -2,
         1,
         {"ERROR: H5Sclose function failure.", np}},
        {"dataset not released",
         {{"H5Dclose", 1, 0}},
         -2,
         1,
         {"ERROR: H5Dclose function failure.", np}},
        {"file not released", {{"H5Fclose", 1, 0}}, -3, 4, {"[ERROR] H5Fclose() failure."}},
        // A failed release after an earlier failure is not reported.
        {"dataspace and then dataset",
         {{"H5Dget_space", 1, 0}, {"H5Dclose", 1, 0}},
         -2,
         1,
         {"ERROR: H5Dget_space function failure.", np}},
        {"type and then file",
         {{"H5Dget_type", 1, 0}, {"H5Fclose", 1, 0}},
         -2,
         1,
         {"ERROR: H5Dget_type function failure.", np}},
    };
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(fixture::makeCam({3, 0, 5}))));
    for (const Case &c : cases) {
        std::string ids = fixture::openIdentifiers();
        int fds = fixture::openDescriptors();
        initGlobal();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        g_armed = c.fail;
        int ret = read_fts_dataset(product.c_str());
        g_armed.clear();
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        clearGlobal();
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_EQ(out, fixture::openedLines(c.opened)) << c.what;
        EXPECT_EQ(err, fixture::joinLines(c.err)) << c.what;
        EXPECT_EQ(fixture::openIdentifiers(), ids) << c.what;
        EXPECT_EQ(fixture::openDescriptors(), fds) << c.what;
    }
}

#if H5_VERSION_GE(1, 10, 5)
// An image stream read in chunks keeps its type and dataset open for the
// dump; releasing them at the end of the run is checked like every other
// release: a failure is told by a line of its own (the run then fails),
// and nothing stays open once the store is released.
TEST(LibraryFaults, FailedReleaseOfAChunkedStreamIsTold)
{
    struct Case {
        const char *call;
        std::string line;
    };
    const Case cases[] = {
        {"H5Tclose", "[ERROR] H5Tclose() failure.\n"},
        {"H5Dclose", "[ERROR] H5Dclose() failure.\n"},
    };
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    fixture::CamProduct p = fixture::makeCam({3, 0, 5});
    p.filters.deflate = 1;
    ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(p)));
    for (const Case &c : cases) {
        std::string ids = fixture::openIdentifiers();
        initGlobal();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_fts_dataset(product.c_str()), 0) << c.call;
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        ASSERT_NE(g_fts.data_CAM.chunked, nullptr) << c.call;
        ::testing::internal::CaptureStderr();
        g_armed.assign(1, Armed{c.call, 1, 0});
        EXPECT_EQ(releaseChunks(&g_fts.data_CAM), CHUNKS_CLOSE_FAILED) << c.call;
        g_armed.clear();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.call;
        // Released once: the store's own release finds nothing left.
        ::testing::internal::CaptureStderr();
        clearGlobal();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.call;
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << c.call;
        EXPECT_EQ(fixture::openIdentifiers(), ids) << c.call;
    }
}
#endif
