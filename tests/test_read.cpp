// Reading stage: datasets loaded into the store, its messages and results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fixture.h"
#include "main.h"
#include "runner.h"

using fixture::CamProduct;
using fixture::DatasetSpec;
using fixture::TempDir;
using runner::Result;

namespace {

const char *const kPaths[] = {"/exposureAttribute/numPoints", "/CAM/data_CAM", "/CAM/fileSize_CAM",
                              "/CAM/time_CAM"};

std::string openedLines(int count)
{
    std::string s;
    for (int i = 0; i < count; i++) {
        s += std::string("dataset \"") + kPaths[i] + "\" was opened.\n";
    }
    return s;
}

// The driver's closing lines of a failed reading stage.
std::vector<std::string> cascade(std::vector<std::string> inner, const std::string &product)
{
    inner.push_back("[ERROR] read_fts_dataset() failure.");
    inner.push_back("[ERROR] mainProc_FTS() failed.");
    inner.push_back("   file : \"" + product + "\"");
    return inner;
}

bool canEncode(H5Z_filter_t filter)
{
    unsigned int config = 0;
    return H5Zfilter_avail(filter) > 0 && H5Zget_filter_info(filter, &config) >= 0 &&
           (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
}

// Flip one byte of `marker` inside the file at `path`.
void corrupt(const std::string &path, const std::string &marker)
{
    std::string bytes = fixture::readFile(path);
    size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x55;
    fixture::writeFile(path, bytes);
}

} // namespace

TEST(ReadProduct, EachMissingDatasetStopsTheStage)
{
    for (int missing = 0; missing < 4; missing++) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5}));
        ds.erase(ds.begin() + missing);
        fixture::writeProduct(product, ds);

        Result r = runner::run({product, tmp.path()});
        EXPECT_EQ(r.status, 40) << kPaths[missing];
        EXPECT_EQ(r.out, openedLines(missing)) << kPaths[missing];
        EXPECT_EQ(runner::toolErrLines(r.err), cascade({"ERROR: H5Dopen function failure.",
                                                        std::string("[ERROR] readDataset(\"") +
                                                            kPaths[missing] + "\") failure."},
                                                       product))
            << kPaths[missing];
        EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
    }
}

TEST(ReadProduct, RankAboveSevenIsRefusedAndRankSevenRead)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    CamProduct p = fixture::makeCam({3, 0, 5});

    std::vector<DatasetSpec> ds = fixture::camDatasets(p);
    ds[1].dims = {2, 1, 1, 1, 1, 1, 1, 4};
    fixture::writeProduct(product, ds);
    Result r = runner::run({product, tmp.path()});
    EXPECT_EQ(r.status, 40);
    EXPECT_EQ(r.out, openedLines(2));
    EXPECT_EQ(
        runner::toolErrLines(r.err),
        cascade({"ERROR: rank > MAX_RANK.", "[ERROR] readDataset(\"/CAM/data_CAM\") failure."},
                product));

    ds[1].dims = {2, 1, 1, 1, 1, 1, 4};
    fixture::writeProduct(product, ds);
    std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    r = runner::run({product, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fixture::dumpStdout(p));
    fixture::expectImages(p, out);
}

TEST(ReadProduct, ScalarAndMultiElementNumPointsUseTheFirstElement)
{
    CamProduct p = fixture::makeCam({3, 0, 5});
    struct Case {
        const char *what;
        std::vector<hsize_t> dims;
        std::vector<int32_t> values;
    };
    const Case cases[] = {
        {"scalar", {}, {3}},
        {"two elements", {2}, {3, 99}},
        {"2x1", {2, 1}, {3, 99}},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        ds[0].dims = c.dims;
        ds[0].bytes = fixture::i32le(c.values);
        fixture::writeProduct(tmp / "VORNEDFTS.h5", ds);
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        Result r = runner::run({tmp / "VORNEDFTS.h5", out});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
        fixture::expectImages(p, out);
    }
}

TEST(ReadProduct, FilteredProductsLoadExactlyAsPlainOnes)
{
    // Enough points for several chunks and images of mixed sizes.
    std::vector<int32_t> lengths;
    for (int i = 0; i < 40; i++) {
        lengths.push_back((i * 7919) % 1500);
    }
    CamProduct p = fixture::makeCam(lengths);
    // A compressible stretch too, so that the coders do real work.
    for (size_t i = 0; i < p.stream.size() / 3; i++) {
        p.stream[i] = (char)(i / 64);
    }
    struct Case {
        const char *what;
        fixture::Filters f;
        H5Z_filter_t needs;
    };
    std::vector<Case> cases(6);
    cases[0].what = "deflate";
    cases[0].f.deflate = 6;
    cases[0].needs = H5Z_FILTER_DEFLATE;
    cases[1].what = "szip";
    cases[1].f.szip = true;
    cases[1].needs = H5Z_FILTER_SZIP;
    cases[2].what = "shuffle + deflate + fletcher32";
    cases[2].f.shuffle = true;
    cases[2].f.deflate = 9;
    cases[2].f.fletcher32 = true;
    cases[2].needs = H5Z_FILTER_DEFLATE;
    cases[3].what = "n-bit";
    cases[3].f.nbit = true;
    cases[3].needs = H5Z_FILTER_NBIT;
    cases[4].what = "scale-offset";
    cases[4].f.scaleoffset = true;
    cases[4].needs = H5Z_FILTER_SCALEOFFSET;
    cases[5].what = "shuffle + szip";
    cases[5].f.shuffle = true;
    cases[5].f.szip = true;
    cases[5].needs = H5Z_FILTER_SZIP;

    for (const Case &c : cases) {
        if (!canEncode(c.needs)) {
            ADD_FAILURE() << c.what << ": this HDF5 library cannot write the filter";
            continue;
        }
        TempDir tmp;
        CamProduct fp = p;
        fp.filters = c.f;
        fixture::writeProduct(tmp / "VORNEDFTS.h5", fixture::camDatasets(fp));
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        Result r = runner::run({tmp / "VORNEDFTS.h5", out});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
        fixture::expectImages(p, out);
    }
}

TEST(ReadProduct, IntegerDatasetsStoredOtherwiseAreRefused)
{
    struct Case {
        const char *what;
        hid_t type;
        std::vector<uint8_t> three; // the value 3 in that type
    };
    hid_t i32_20bit = H5Tcopy(H5T_STD_I32LE);
    ASSERT_GE(H5Tset_precision(i32_20bit, 20), 0);
    const Case types[] = {
        {"big-endian int32", H5T_STD_I32BE, fixture::i32be({3})},
        {"unsigned int32", H5T_STD_U32LE, fixture::i32le({3})},
        {"int64", H5T_STD_I64LE, {3, 0, 0, 0, 0, 0, 0, 0}},
        {"int16", H5T_STD_I16LE, {3, 0}},
        {"int8", H5T_STD_I8LE, {3}},
        {"float32", H5T_IEEE_F32LE, {0, 0, 0x40, 0x40}},
        {"int32 of 20-bit precision", i32_20bit, fixture::i32le({3})},
    };
    for (int which : {0, 2}) {
        for (const Case &c : types) {
            TempDir tmp;
            std::string product = tmp / "VORNEDFTS.h5";
            CamProduct p = fixture::makeCam({3, 3, 3});
            std::vector<DatasetSpec> ds = fixture::camDatasets(p);
            ds[which].type = c.type;
            ds[which].bytes.clear();
            for (size_t i = 0; i < ds[which].dims[0]; i++) {
                ds[which].bytes.insert(ds[which].bytes.end(), c.three.begin(), c.three.end());
            }
            fixture::writeProduct(product, ds);
            Result r = runner::run({product, tmp.path()});
            EXPECT_EQ(r.status, 40) << c.what;
            EXPECT_EQ(r.out, openedLines(which + 1)) << c.what;
            EXPECT_EQ(runner::toolErrLines(r.err),
                      cascade({std::string("[ERROR] dataset \"") + kPaths[which] +
                               "\" is not stored as 32-bit signed little-endian integers."},
                              product))
                << c.what;
            EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
        }
    }
    H5Tclose(i32_20bit);
}

TEST(ReadProduct, DatasetsTooLargeForMemoryFailCleanly)
{
    struct Case {
        const char *what;
        hid_t type;
        std::vector<hsize_t> dims;
        std::string message;
    };
    const Case cases[] = {
        {"one tebibyte",
         H5T_STD_U8LE,
         {hsize_t(1) << 40},
         "ERROR: cannot allocate 1099511627776 bytes."},
        {"2^65 bytes",
         H5T_STD_I64LE,
         {hsize_t(1) << 31, hsize_t(1) << 31},
         "ERROR: dataset byte size overflows 64 bits."},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5}));
        ds[1].type = c.type;
        ds[1].dims = c.dims;
        ds[1].write = false;
        ds[1].filters.deflate = 1; // chunked: the library checks no total size
        fixture::writeProduct(product, ds);
        Result r = runner::run({product, tmp.path()});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.out, openedLines(2)) << c.what;
        EXPECT_EQ(runner::toolErrLines(r.err),
                  cascade({c.message, "[ERROR] readDataset(\"/CAM/data_CAM\") failure."}, product))
            << c.what;
    }
}

TEST(ReadProduct, UnwrittenNumPointsReadsAsNoPoints)
{
    for (bool fill_never : {false, true}) {
        TempDir tmp;
        std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5}));
        ds[0].write = false;
        ds[0].fill_never = fill_never;
        fixture::writeProduct(tmp / "VORNEDFTS.h5", ds);
        Result r = runner::run({tmp / "VORNEDFTS.h5", tmp.path()});
        EXPECT_EQ(r.status, 0) << fill_never << r.err;
        EXPECT_EQ(r.out, openedLines(4));
        EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
    }
}

// In-process: what the store holds after a failure, and that no library
// object is left open.
class ReadStage : public ::testing::Test {
  protected:
    void SetUp() override
    {
        initGlobal();
    }
    void TearDown() override
    {
        clearGlobal();
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
    }
    int readQuietly(const std::string &product)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int ret = read_fts_dataset(product.c_str());
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
        return ret;
    }
    std::string out_, err_;
};

TEST_F(ReadStage, StoreAfterFailureAtThirdDataset)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5}));

    // Missing: no buffer for the third record.
    std::vector<DatasetSpec> missing = ds;
    missing.erase(missing.begin() + 2);
    fixture::writeProduct(product, missing);
    EXPECT_EQ(readQuietly(product), -2);
    EXPECT_NE(g_fts.numPoints.data, nullptr);
    EXPECT_NE(g_fts.data_CAM.data, nullptr);
    EXPECT_EQ(g_fts.data_CAM.memsz, 8u);
    EXPECT_EQ(g_fts.fileSize_CAM.data, nullptr);
    EXPECT_EQ(g_fts.time_CAM.data, nullptr);
    clearGlobal();

    // Unreadable (corrupted checksum): the third buffer stays attached.
    ds[2].filters.fletcher32 = true;
    ds[2].dims = {4};
    ds[2].bytes = fixture::text("LEN!LEN!LEN!LEN!");
    fixture::writeProduct(product, ds);
    corrupt(product, "LEN!LEN!");
    EXPECT_EQ(readQuietly(product), -2);
    EXPECT_NE(err_.find("ERROR: H5Dread function failure.\n[ERROR] "
                        "readDataset(\"/CAM/fileSize_CAM\") failure.\n"),
              std::string::npos)
        << err_;
    EXPECT_NE(g_fts.fileSize_CAM.data, nullptr);
    EXPECT_EQ(g_fts.fileSize_CAM.memsz, 16u);
    EXPECT_EQ(g_fts.fileSize_CAM.dim_size[0], 4u);
    EXPECT_EQ(g_fts.time_CAM.data, nullptr);
}

TEST_F(ReadStage, FailedOpenLeavesStoreEmpty)
{
    TempDir tmp;
    EXPECT_EQ(readQuietly(tmp / "VORNEDFTS_missing.h5"), -1);
    EXPECT_EQ(out_, "");
    EXPECT_NE(err_.find("[ERROR] H5Fopen() failure.\n"), std::string::npos);
    EXPECT_EQ(g_fts.numPoints.data, nullptr);
}

TEST(Store, ClearingIsIdempotentAndEmptiesEveryField)
{
    initGlobal();
    clearGlobal();
    clearGlobal();
    EXPECT_EQ(g_fts.numPoints.data, nullptr);

    Dataset d;
    memset(&d, 0x5a, sizeof(d));
    d.data = allocBuffer(10);
    d.memsz = 10;
    clearDataset(&d);
    for (hsize_t extent : d.dim_size) {
        EXPECT_EQ(extent, 0u);
    }
    EXPECT_EQ(d.data_type, 0);
    EXPECT_EQ(d.rank, 0);
    EXPECT_EQ(d.array_size, 0);
    EXPECT_EQ(d.data_size, 0);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.memsz, 0u);
}

// Sizes on both sides of where allocBuffer turns from calloc to huge-page
// mappings: every buffer is zero-filled, writable to its last byte, and given
// back the way it was taken (free on a mapping, or munmap on heap memory,
// crashes or shows under the sanitizer).  A size that cannot be rounded up to
// whole pages is refused rather than wrapped to a tiny mapping.
TEST(Store, BuffersAreZeroFilledAndReleasedAtEverySize)
{
    const size_t MiB = 1 << 20;
    const size_t sizes[] = {0, 1, 4095, 2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 5 * MiB + 12345};
    for (size_t size : sizes) {
        Dataset d;
        initDataset(&d);
        d.data = allocBuffer(size);
        ASSERT_NE(d.data, nullptr) << size;
        d.memsz = size;
        const char *bytes = (const char *)d.data;
        EXPECT_EQ(std::count(bytes, bytes + size, 0), (std::ptrdiff_t)size) << size;
        memset(d.data, 0xa5, size);
        clearDataset(&d);
        EXPECT_EQ(d.data, nullptr) << size;
    }
    EXPECT_EQ(allocBuffer(SIZE_MAX), nullptr);
    EXPECT_EQ(allocBuffer(SIZE_MAX - 2 * MiB), nullptr);
}
