// Reading stage: datasets loaded into the store, its messages and results.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef FTS_SANITIZED
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>

#include "fixture.h"
#include "global.h"
#include "main.h"
#include "read_fts_dataset.h"
#include "runner.h"
#include "storage.h"
#include "util.h"

using fixture::CamProduct;
using fixture::DatasetSpec;
using fixture::TempDir;
using runner::Result;

namespace {

const char *const kPaths[] = {"/exposureAttribute/numPoints", "/CAM/data_CAM", "/CAM/fileSize_CAM",
                              "/CAM/time_CAM"};

using fixture::joinLines;
using fixture::openedLines;
using fixture::readFailureLines;

// The offset in the image stream of the first chunk (of `chunk` bytes)
// that the library fails to read, UINT64_MAX if none.
uint64_t firstChunkTheLibraryFails(const std::string &product, hsize_t chunk)
{
    uint64_t at = UINT64_MAX;
    H5E_auto2_t func;
    void *data;
    H5Eget_auto2(H5E_DEFAULT, &func, &data);
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    hid_t file = H5Fopen(product.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dset = file >= 0 ? H5Dopen2(file, "/CAM/data_CAM", H5P_DEFAULT) : -1;
    hid_t space = dset >= 0 ? H5Dget_space(dset) : -1;
    hsize_t n = 0;
    if (space >= 0) {
        H5Sget_simple_extent_dims(space, &n, NULL);
    }
    std::vector<char> buf(chunk);
    for (hsize_t start = 0; start < n && at == UINT64_MAX; start += chunk) {
        hsize_t count = std::min(chunk, n - start);
        hid_t mem = H5Screate_simple(1, &count, NULL);
        H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, NULL, &count, NULL);
        if (H5Dread(dset, H5T_STD_U8LE, mem, space, H5P_DEFAULT, buf.data()) < 0) {
            at = start;
        }
        H5Sclose(mem);
    }
    if (space >= 0) {
        H5Sclose(space);
    }
    if (dset >= 0) {
        H5Dclose(dset);
    }
    if (file >= 0) {
        H5Fclose(file);
    }
    H5Eset_auto2(H5E_DEFAULT, func, data);
    return at;
}

} // namespace

TEST(ReadProduct, EachMissingDatasetStopsTheStage)
{
    for (int missing = 0; missing < 4; missing++) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5}));
        ds.erase(ds.begin() + missing);
        ASSERT_TRUE(fixture::writeProduct(product, ds));

        Result r = runner::run({product, tmp.path()});
        EXPECT_EQ(r.status, 40) << kPaths[missing];
        EXPECT_EQ(r.out, openedLines(missing)) << kPaths[missing];
        EXPECT_EQ(runner::toolErrLines(r.err),
                  readFailureLines(
                      {"ERROR: H5Dopen function failure.",
                       std::string("[ERROR] readDataset(\"") + kPaths[missing] + "\") failure."},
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
    ASSERT_TRUE(fixture::writeProduct(product, ds));
    Result r = runner::run({product, tmp.path()});
    EXPECT_EQ(r.status, 40);
    EXPECT_EQ(r.out, openedLines(2));
    EXPECT_EQ(r.err, joinLines(readFailureLines({"ERROR: rank > MAX_RANK.",
                                                 "[ERROR] readDataset(\"/CAM/data_CAM\") failure."},
                                                product)));

    ds[1].dims = {2, 1, 1, 1, 1, 1, 4};
    ASSERT_TRUE(fixture::writeProduct(product, ds));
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
        ASSERT_TRUE(fixture::writeProduct(tmp / "VORNEDFTS.h5", ds));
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
        bool plugin = false; // Debian's bzip2 plugin filter, applied with h5repack
    };
    std::vector<Case> cases(7);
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
    // A plugin filter that links a library of its own (libbz2), loaded by
    // the confined worker.
    cases[6].what = "bzip2 plugin";
    cases[6].needs = 307;
    cases[6].plugin = true;
    const std::string plugins = FTS_HDF5_PLUGIN_DIR;

    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        if (c.plugin) {
            ASSERT_TRUE(fixture::exists(plugins + "/libh5bz2.so"))
                << "package hdf5-filter-plugin is not installed (scripts/test.sh installs it)";
            ASSERT_TRUE(fixture::writeProduct(tmp / "plain.h5", fixture::camDatasets(p)));
            fixture::ScopedEnv path("HDF5_PLUGIN_PATH", plugins.c_str());
            Result repack = runner::runProgram(
                "/usr/bin/h5repack", {"-l", "/CAM/data_CAM:CHUNK=4096", "-f",
                                      "/CAM/data_CAM:UD=307,0,1,9", tmp / "plain.h5", product});
            ASSERT_EQ(repack.status, 0) << "h5repack (package hdf5-tools): " << repack.err;
        } else if (!fixture::canEncode(c.needs)) {
            ADD_FAILURE() << c.what << ": this HDF5 library cannot write the filter";
            continue;
        } else {
            CamProduct fp = p;
            fp.filters = c.f;
            ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(fp)));
        }
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        fixture::ScopedEnv path("HDF5_PLUGIN_PATH", plugins.c_str());
        Result r = runner::run({product, out});
        if (c.needs == H5Z_FILTER_SCALEOFFSET && fixture::cannotReadFullRangeScaleOffset()) {
            // The image stream spans every byte value: on these releases
            // the first chunk that does fails to decode, the known way,
            // and the run stops at the first image that needs it, as the
            // library tells.  (These releases stream chunked streams.)
            uint64_t at = firstChunkTheLibraryFails(product, 4096);
            size_t stop = 0;
            for (uint64_t end = 0; end + (uint64_t)p.lengths[stop] <= at; stop++) {
                end += (uint64_t)p.lengths[stop];
            }
            EXPECT_EQ(r.status, 40) << c.what;
            EXPECT_EQ(r.out, fixture::openedLines() + fixture::pointLines(p, stop + 1)) << c.what;
            EXPECT_EQ(
                runner::toolErrLines(r.err),
                fixture::failureLines({"[ERROR] the data_CAM chunk at byte " + std::to_string(at) +
                                       " of the image stream cannot be decoded."},
                                      product))
                << c.what;
            EXPECT_EQ(fixture::listDir(out).size(), stop) << c.what;
            continue;
        }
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
            ASSERT_TRUE(fixture::writeProduct(product, ds));
            Result r = runner::run({product, tmp.path()});
            EXPECT_EQ(r.status, 40) << c.what;
            EXPECT_EQ(r.out, openedLines(which + 1)) << c.what;
            EXPECT_EQ(r.err, joinLines(readFailureLines(
                                 {std::string("[ERROR] dataset \"") + kPaths[which] +
                                  "\" is not stored as 32-bit signed little-endian integers."},
                                 product)))
                << c.what;
            EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
        }
    }
    H5Tclose(i32_20bit);
}

TEST(ReadProduct, VariableLengthDatasetsAreRefusedUnread)
{
    // Read with their own type, their elements would arrive as pointers to
    // blocks the library allocates and nobody frees.
    struct Case {
        const char *what;
        int which;
        fixture::Vlen kind;
    };
    const Case cases[] = {
        {"byte sequences as time records", 3, fixture::Vlen::Bytes},
        {"strings as time records", 3, fixture::Vlen::String},
        {"strings as the image stream", 1, fixture::Vlen::String},
        {"strings inside compounds as time records", 3, fixture::Vlen::StringInCompound},
    };
    CamProduct p = fixture::makeCam({3, 0, 5});
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        ds.erase(ds.begin() + c.which);
        ASSERT_TRUE(fixture::writeProduct(product, ds));
        ASSERT_TRUE(fixture::addVlenDataset(product, kPaths[c.which],
                                            {"2026-12-15T06:41", "0123456789ABCDEF"}, c.kind));
        Result r = runner::run({product, tmp.path()});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.out, openedLines(c.which + 1)) << c.what;
        EXPECT_EQ(r.err,
                  joinLines(readFailureLines(
                      {"ERROR: variable-length datatype is not supported.",
                       std::string("[ERROR] readDataset(\"") + kPaths[c.which] + "\") failure."},
                      product)))
            << c.what;
        EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
    }
}

TEST(ReadDatatype, VariableLengthPartsAreFoundAtAnyDepth)
{
    hid_t vstr = H5Tcopy(H5T_C_S1);
    H5Tset_size(vstr, H5T_VARIABLE);
    hid_t fstr = H5Tcopy(H5T_C_S1);
    H5Tset_size(fstr, 16);
    hid_t vseq = H5Tvlen_create(H5T_NATIVE_UINT8);
    hsize_t four[1] = {4};
    hid_t arr_int = H5Tarray_create2(H5T_NATIVE_INT32, 1, four);
    hid_t arr_vstr = H5Tarray_create2(vstr, 1, four);
    hid_t inner = H5Tcreate(H5T_COMPOUND, 8 + sizeof(char *));
    H5Tinsert(inner, "n", 0, H5T_NATIVE_INT64);
    H5Tinsert(inner, "s", 8, vstr);
    hid_t outer = H5Tcreate(H5T_COMPOUND, 4 + H5Tget_size(inner));
    H5Tinsert(outer, "i", 0, H5T_NATIVE_INT32);
    H5Tinsert(outer, "c", 4, inner);
    hid_t plain = H5Tcreate(H5T_COMPOUND, 4 + 16);
    H5Tinsert(plain, "i", 0, H5T_NATIVE_INT32);
    H5Tinsert(plain, "t", 4, fstr);
    hid_t arr_plain = H5Tarray_create2(plain, 1, four);
    struct Case {
        const char *what;
        hid_t type;
        int found;
    };
    const Case cases[] = {
        {"int32", H5T_NATIVE_INT32, 0},
        {"16-byte string", fstr, 0},
        {"opaque", H5T_NATIVE_OPAQUE, 0},
        {"array of int32", arr_int, 0},
        {"compound of fixed members", plain, 0},
        {"array of fixed compounds", arr_plain, 0},
        {"byte sequence", vseq, 1},
        {"string", vstr, 1},
        {"array of strings", arr_vstr, 1},
        {"string two compounds deep", outer, 1},
    };
    // The member and base types it opens on the way are all closed again.
    for (const Case &c : cases) {
        std::string before = fixture::openIdentifiers();
        EXPECT_EQ(hasVariableLength(c.type), c.found) << c.what;
        EXPECT_EQ(fixture::openIdentifiers(), before) << c.what;
    }
    for (hid_t t : {arr_plain, plain, outer, inner, arr_vstr, arr_int, vseq, fstr, vstr}) {
        H5Tclose(t);
    }
}

TEST(ReadProduct, KnownLibraryFaultsEndAsOrdinaryFailures)
{
    // Inputs kept from fuzzing that upset the HDF5 library itself (see
    // doc/limits.md).  Whatever the library does, the run ends like
    // any other failure: the progress lines printed before it, the tool's
    // own lines (a cascade, or one line naming the crash), status 40, no
    // file.  The input that makes the library allocate without end meets
    // the memory the run may take, with no outside limit: the library's
    // allocation fails, and the line naming the limit follows the rest.
    //
    // In the sanitizer build the library's crashes are left to the kernel
    // as in the plain build (handle_segv=0), and a fault the sanitizer sees
    // first ends in an abort (abort_on_error=1) after its report, so that
    // the same lines follow.
    [[maybe_unused]] const std::string segv =
        "[ERROR] the HDF5 library crashed while reading the product (signal 11, SIGSEGV).";
    [[maybe_unused]] const std::string abrt =
        "[ERROR] the HDF5 library crashed while reading the product (signal 6, SIGABRT).";
    // Stands for the one line the C library prints when it aborts.
    [[maybe_unused]] const std::string kLibcLine = "<the C library's line>";
    // Stands for the line of a crash of the sanitizer's runtime where its
    // own mappings fail: SIGSEGV (GCC 12's) or, after its line, SIGABRT
    // (GCC 14's).
    [[maybe_unused]] const std::string kSanitizerCrash = "<the sanitizer's runtime crashed>";
    [[maybe_unused]] auto openFailure = [](const std::string &path) {
        return std::vector<std::string>{"ERROR: H5Dopen function failure.",
                                        "[ERROR] readDataset(\"" + path + "\") failure.",
                                        "[ERROR] read_fts_dataset() failure."};
    };
    struct Case {
        const char *file;
        int opened;
        std::vector<std::string> inner;
        std::vector<std::string> after; // the lines after the driver's
    };
    const Case cases[] = {
#if H5_VERSION_GE(1, 10, 0)
        {"VORNEDFTS_bad_header_checksum.h5",
         1,
         {"ERROR: H5Dopen function failure.", "[ERROR] readDataset(\"/CAM/data_CAM\") failure.",
          "[ERROR] read_fts_dataset() failure."},
         {}},
#else
        // HDF5 1.8 cannot open a file in the newest format (1.10's) at all.
        {"VORNEDFTS_bad_header_checksum.h5",
         0,
         {"[ERROR] H5Fopen() failure.", "[ERROR] read_fts_dataset() failure."},
         {}},
#endif
#if H5_VERSION_GE(1, 14, 0)
        // Later releases refuse these inputs cleanly (seen with 1.14.6): the
        // dataset whose metadata is broken fails to open.
        {"VORNEDFTS_local_heap_undefined_address.h5", 1, openFailure("/CAM/data_CAM"), {}},
        {"VORNEDFTS_local_heap_huge_size.h5", 0, openFailure("/exposureAttribute/numPoints"), {}},
        {"VORNEDFTS_shared_message_without_table.h5", 1, openFailure("/CAM/data_CAM"), {}},
        {"VORNEDFTS_compact_layout_empty.h5", 2, openFailure("/CAM/fileSize_CAM"), {}},
#else
        {"VORNEDFTS_local_heap_undefined_address.h5", 1, {segv}, {}},
#ifdef FTS_SANITIZED
        {"VORNEDFTS_local_heap_huge_size.h5", 0, {abrt}, {}},
#else
        // The C library's own line comes first: it finds the heap corrupted
        // (its words depend on where: "malloc(): corrupted top size" with
        // 1.10.8, a failed assertion in sysmalloc with 1.8.23).
        {"VORNEDFTS_local_heap_huge_size.h5", 0, {kLibcLine, abrt}, {}},
#endif
        {"VORNEDFTS_shared_message_without_table.h5", 1, {segv}, {}},
        {"VORNEDFTS_compact_layout_empty.h5", 3, {segv}, {}},
#endif
        // The allocations fail at the bound: the library then fails to open
        // the first dataset (in the sanitizer build, the sanitizer's own
        // runtime crashes where its mappings fail).
        {"VORNEDFTS_local_heap_free_list_loop.h5",
         0,
#ifdef FTS_SANITIZED
         {kSanitizerCrash},
#else
         openFailure("/exposureAttribute/numPoints"),
#endif
         {"[ERROR] the run needed more than " +
          std::to_string(1024 + 4 *
                                    fixture::readFile(std::string(FTS_TEST_DATA_DIR) +
                                                      "/VORNEDFTS_local_heap_free_list_loop.h5")
                                        .size() /
                                    (1 << 20)) +
          " MiB of memory while reading the product."}},
    };
#ifdef FTS_SANITIZED
    fixture::ScopedEnv asan("ASAN_OPTIONS",
                            "allocator_may_return_null=1:handle_segv=0:abort_on_error=1");
#endif
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = std::string(FTS_TEST_DATA_DIR) + "/" + c.file;
        Result r = runner::run({product, tmp.path()});
        EXPECT_EQ(r.signal, 0) << c.file;
        EXPECT_EQ(r.status, 40) << c.file << r.err;
        EXPECT_EQ(r.out, openedLines(c.opened)) << c.file;
        std::vector<std::string> err = runner::toolErrLines(r.err);
        if (!c.inner.empty() && c.inner[0] == kLibcLine && !err.empty() &&
            err[0].rfind("[ERROR] ", 0) != 0 && err[0].rfind("ERROR: ", 0) != 0) {
            err[0] = kLibcLine;
        }
        if (!c.inner.empty() && c.inner[0] == kSanitizerCrash && !err.empty() &&
            (err[0] == segv || err[0] == abrt)) {
            err[0] = kSanitizerCrash;
        }
        std::vector<std::string> want = fixture::failureLines(c.inner, product);
        want.insert(want.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(err, want) << c.file;
        EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{}) << c.file;
    }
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
        ASSERT_TRUE(fixture::writeProduct(product, ds));
        // Bounded, so that the tebibyte is refused whatever the system's
        // overcommit policy would grant.
        Result r = runner::runBounded({product, tmp.path()});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.out, openedLines(2)) << c.what;
        // (A sanitizer build's runtime warns of the refused allocation.)
        EXPECT_EQ(runner::toolErrLines(r.err),
                  readFailureLines({c.message, "[ERROR] readDataset(\"/CAM/data_CAM\") failure."},
                                   product))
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
        ASSERT_TRUE(fixture::writeProduct(tmp / "VORNEDFTS.h5", ds));
        Result r = runner::run({tmp / "VORNEDFTS.h5", tmp.path()});
        EXPECT_EQ(r.status, 0) << fill_never << r.err;
        EXPECT_EQ(r.out, openedLines(4));
        EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
    }
}

// A null dataspace holds no element at all, though its rank is a scalar's:
// each of the four datasets with one ends the run as the same dataset with
// no elements does (every one of them breaks a relation of a product of
// three points).
TEST(ReadProduct, NullDataspaceEndsAsAnEmptyDataset)
{
    CamProduct p = fixture::makeCam({3, 0, 5});
    for (size_t which = 0; which < 4; which++) {
        fixture::Workspace s;
        Result results[2];
        for (int null_space = 0; null_space < 2; null_space++) {
            std::vector<DatasetSpec> ds = fixture::camDatasets(p);
            ds[which].dims.assign(1, 0);
            ds[which].bytes.clear();
            ds[which].null_space = null_space == 1;
            ASSERT_TRUE(fixture::writeProduct(s.product, ds));
            results[null_space] = runner::run({s.product, s.out});
        }
        const Result &empty = results[0];
        const Result &null = results[1];
        EXPECT_EQ(empty.status, 40) << kPaths[which];
        EXPECT_EQ(null.status, empty.status) << kPaths[which] << null.err;
        EXPECT_EQ(null.out, empty.out) << kPaths[which];
        EXPECT_EQ(runner::toolErrLines(null.err), runner::toolErrLines(empty.err)) << kPaths[which];
        EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{}) << kPaths[which];
    }
}

// In-process: what the store holds after a failure, and that once it is
// released no library identifier of any kind and no descriptor is left open.
class ReadStage : public ::testing::Test {
  protected:
    void SetUp() override
    {
        initGlobal();
        ids_ = fixture::openIdentifiers();
        fds_ = fixture::openDescriptors();
    }
    void TearDown() override
    {
        clearGlobal();
        EXPECT_EQ(fixture::openIdentifiers(), ids_);
        EXPECT_EQ(fixture::openDescriptors(), fds_);
    }
    int readQuietly(const std::string &product)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int ret = read_fts_dataset(product.c_str());
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        // Only a stream read in chunks during the dump keeps its dataset
        // (and so its file) open.
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL),
                  g_fts.data_CAM.chunked != nullptr ? 2 : 0);
        return ret;
    }
    std::string out_, err_;
    std::string ids_;
    int fds_ = 0;
};

TEST_F(ReadStage, StoreAfterFailureAtThirdDataset)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5}));

    // Missing: no buffer for the third record.
    std::vector<DatasetSpec> missing = ds;
    missing.erase(missing.begin() + 2);
    ASSERT_TRUE(fixture::writeProduct(product, missing));
    EXPECT_EQ(readQuietly(product), -2);
    EXPECT_EQ(runner::toolErrLines(err_),
              (std::vector<std::string>{"ERROR: H5Dopen function failure.",
                                        "[ERROR] readDataset(\"/CAM/fileSize_CAM\") failure."}));
    EXPECT_NE(g_fts.numPoints.data, nullptr);
    // The contiguous image stream is left in the product, which stays open.
    EXPECT_EQ(g_fts.data_CAM.data, nullptr);
    EXPECT_GE(g_fts.data_CAM.src_fd, 0);
    EXPECT_EQ(g_fts.data_CAM.memsz, 8u);
    EXPECT_EQ(g_fts.fileSize_CAM.data, nullptr);
    EXPECT_EQ(g_fts.time_CAM.data, nullptr);
    clearGlobal();

    // Unreadable (corrupted checksum): the third buffer stays attached.
    ds[2].filters.fletcher32 = true;
    ds[2].dims.assign(1, 4);
    ds[2].bytes = fixture::text("LEN!LEN!LEN!LEN!");
    ASSERT_TRUE(fixture::writeProduct(product, ds));
    ASSERT_TRUE(fixture::corrupt(product, "LEN!LEN!"));
    EXPECT_EQ(readQuietly(product), -2);
    EXPECT_EQ(runner::toolErrLines(err_),
              (std::vector<std::string>{"ERROR: H5Dread function failure.",
                                        "[ERROR] readDataset(\"/CAM/fileSize_CAM\") failure."}));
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
    EXPECT_EQ(runner::toolErrLines(err_), std::vector<std::string>{"[ERROR] H5Fopen() failure."});
    EXPECT_EQ(g_fts.numPoints.data, nullptr);
}

namespace {

// Whether a record is empty in every field, as initDataset leaves it.
void expectEmpty(const Dataset &d, const char *what)
{
    for (hsize_t extent : d.dim_size) {
        EXPECT_EQ(extent, 0u) << what;
    }
    EXPECT_EQ(d.data_type, 0) << what;
    EXPECT_EQ(d.rank, 0) << what;
    EXPECT_EQ(d.array_size, 0) << what;
    EXPECT_EQ(d.data_size, 0) << what;
    EXPECT_EQ(d.data, nullptr) << what;
    EXPECT_EQ(d.memsz, 0u) << what;
    EXPECT_EQ(d.src_fd, -1) << what;
    EXPECT_EQ(d.src_offset, 0u) << what;
    EXPECT_EQ(d.chunked, nullptr) << what;
}

} // namespace

// A store loaded from a product (the image stream left in it, so that its
// record holds a descriptor, and also loaded) is emptied record by record by
// one clearing, which gives back every buffer and descriptor; clearing it
// again changes nothing.  A record cleared by hand ends with every field 0.
TEST_F(ReadStage, ClearingALoadedStoreEmptiesEveryRecordOnce)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    for (int deflate : {-1, 1}) {
        CamProduct p = fixture::makeCam({3, 0, 5});
        p.filters.deflate = deflate;
        ASSERT_TRUE(fixture::writeProduct(product, fixture::camDatasets(p)));
        ASSERT_EQ(readQuietly(product), 0) << err_;
#if H5_VERSION_GE(1, 10, 5)
        EXPECT_GE(g_fts.data_CAM.src_fd, 0); // in one block, or in chunks
        EXPECT_EQ(g_fts.data_CAM.chunked != nullptr, deflate >= 0);
#else
        EXPECT_EQ(g_fts.data_CAM.src_fd >= 0, deflate < 0);
#endif
        for (int round = 1; round <= 2; round++) {
            clearGlobal();
            std::string what =
                "deflate " + std::to_string(deflate) + ", clearing " + std::to_string(round) + ": ";
            expectEmpty(g_fts.numPoints, (what + "numPoints").c_str());
            expectEmpty(g_fts.data_CAM, (what + "data_CAM").c_str());
            expectEmpty(g_fts.fileSize_CAM, (what + "fileSize_CAM").c_str());
            expectEmpty(g_fts.time_CAM, (what + "time_CAM").c_str());
            EXPECT_EQ(fixture::openDescriptors(), fds_) << what;
        }
    }

    Dataset d;
    memset(&d, 0x5a, sizeof(d));
    d.data = allocBuffer(10);
    d.memsz = 10;
    d.src_fd = -1;
    d.chunked = NULL;
    clearDataset(&d);
    expectEmpty(d, "one record");
}

TEST(ReadProduct, DataKeptInOtherFilesIsRefused)
{
    // A product can name other files for its data: external raw-data files,
    // virtual datasets and external links.  Followed, they would copy any
    // readable file (here a "secret" beside the product) into an image.
    struct Case {
        const char *what;
        std::function<void(hid_t file, const std::string &dir)> add_data_CAM;
        int opened; // progress lines
        std::vector<std::string> inner;
    };
    const std::vector<std::string> elsewhere = {"ERROR: dataset stores its data in other files.",
                                                "[ERROR] readDataset(\"/CAM/data_CAM\") failure."};
    const Case cases[] = {
        {"external raw data",
         [](hid_t file, const std::string &dir) {
             hsize_t dims[1] = {8};
             hid_t space = H5Screate_simple(1, dims, NULL);
             hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
             H5Pset_external(dcpl, (dir + "/secret").c_str(), 0, 8);
             H5Dclose(H5Dcreate2(file, "/CAM/data_CAM", H5T_STD_U8LE, space, H5P_DEFAULT, dcpl,
                                 H5P_DEFAULT));
             H5Pclose(dcpl);
             H5Sclose(space);
         },
         2, elsewhere},
#if H5_VERSION_GE(1, 10, 0) // virtual datasets came with HDF5 1.10
        {"virtual dataset",
         [](hid_t file, const std::string &dir) {
             hsize_t dims[1] = {8};
             hid_t space = H5Screate_simple(1, dims, NULL);
             hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
             H5Pset_virtual(dcpl, space, (dir + "/other.h5").c_str(), "/secret", space);
             H5Dclose(H5Dcreate2(file, "/CAM/data_CAM", H5T_STD_U8LE, space, H5P_DEFAULT, dcpl,
                                 H5P_DEFAULT));
             H5Pclose(dcpl);
             H5Sclose(space);
         },
         2, elsewhere},
#endif
        {"external link",
         [](hid_t file, const std::string &dir) {
             H5Lcreate_external((dir + "/other.h5").c_str(), "/secret", file, "/CAM/data_CAM",
                                H5P_DEFAULT, H5P_DEFAULT);
         },
         1,
         {"ERROR: H5Dopen function failure.", "[ERROR] readDataset(\"/CAM/data_CAM\") failure."}},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        ASSERT_TRUE(fixture::writeFile(tmp / "secret", "SECRET!!"));
        DatasetSpec secret;
        secret.path = "/secret";
        secret.dims.assign(1, 8);
        secret.bytes = fixture::text("SECRET!!");
        ASSERT_TRUE(fixture::writeProduct(tmp / "other.h5", {secret}));

        CamProduct p = fixture::makeCam({8});
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        ds.erase(ds.begin() + 1);
        ASSERT_TRUE(fixture::writeProduct(product, ds));
        hid_t file = H5Fopen(product.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        c.add_data_CAM(file, tmp.path());
        ASSERT_GE(H5Fclose(file), 0);

        // Landlock would keep the other files from being read anyway; the
        // reader's own refusal must hold without it too, as on a kernel
        // without Landlock.
        for (bool landlock : {true, false}) {
            std::string what = std::string(c.what) + (landlock ? "" : ", Landlock refused");
            std::string out = tmp / (landlock ? "out" : "out_unconfined");
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
            Result r = landlock
                           ? runner::run({product, out})
                           : runner::runWrapped({FTS_DENY_SYSCALLS_BIN, "landlock_create_ruleset",
                                                 std::to_string(ENOSYS)},
                                                {product, out});
            EXPECT_EQ(r.status, 40) << what;
            EXPECT_EQ(r.out, openedLines(c.opened)) << what;
            EXPECT_EQ(runner::toolErrLines(r.err), readFailureLines(c.inner, product)) << what;
            EXPECT_EQ(fixture::listDir(out), std::vector<std::string>{}) << what;
        }
    }
}

// Sizes on both sides of where allocBuffer turns from calloc to huge-page
// mappings (outside sanitizer builds): every buffer is zero-filled, writable
// to its last byte, and given back the way it was taken (free on a mapping,
// or munmap on heap memory, crashes or shows under the sanitizer).  A size that cannot be rounded
// up to whole pages is refused rather than wrapped to a tiny mapping.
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
#ifdef FTS_SANITIZED
        // Every buffer comes from the sanitizer's allocator, whose red zone
        // right after it catches a read past its end.
        if (size > 0) {
            EXPECT_TRUE(__asan_address_is_poisoned(bytes + size)) << size;
        }
#endif
        memset(d.data, 0xa5, size);
        clearDataset(&d);
        EXPECT_EQ(d.data, nullptr) << size;
    }
    EXPECT_EQ(allocBuffer(SIZE_MAX), nullptr);
    EXPECT_EQ(allocBuffer(SIZE_MAX - 2 * MiB), nullptr);
}
