// Reading stage: datasets loaded into the store, its messages and results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// The order matters: it is the order in which the stage opens the datasets, and the same index
// picks the matching entry of fixture::camDatasets(). The tests below use one number for the path,
// the dataset to alter and the count of progress lines.
const char *const kPaths[] = {"/exposureAttribute/numPoints", "/CAM/data_CAM", "/CAM/fileSize_CAM",
                              "/CAM/time_CAM"};

// Builds the standard output expected once the first count datasets have been opened. With 0 it is
// empty, and with 2 it holds the lines for numPoints and data_CAM. There is no range check, so
// count must stay within the four paths.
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
    // The messages run from the innermost failure outwards, so the caller's lines stay in front
    // and the driver's are appended. The vector is taken by value, which leaves a shared list such
    // as a table entry unchanged.
    inner.push_back("[ERROR] read_fts_dataset() failure.");
    inner.push_back("[ERROR] mainProc_FTS() failed.");
    inner.push_back("   file : \"" + product + "\"");
    return inner;
}

// Tells whether the linked HDF5 library can write with a filter, not merely read with it.
// Availability alone is not enough, because a library can carry a filter as decoder only, as
// happens with szip.
bool canEncode(H5Z_filter_t filter)
{
    unsigned int config = 0;
    return H5Zfilter_avail(filter) > 0 && H5Zget_filter_info(filter, &config) >= 0 &&
           (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
}

// HDF5 1.14.5 and 1.14.6 cannot read back scale-offset data whose bytes
// span 0 to 255: the filter fails on read (a regression of the library;
// 1.10, 1.12 and 2.x read such data).  It is taken to hold from 1.14.4 on,
// the release that reworked the filter's bounds checks, so that a release
// that behaves otherwise shows up as a failing test either way.
bool cannotReadFullRangeScaleOffset()
{
    unsigned major = 0, minor = 0, release = 0;
    // Without a version number the answer is false, so the caller expects the read to succeed and
    // a failing one is reported.
    if (H5get_libversion(&major, &minor, &release) < 0) {
        return false;
    }
    // So 1.14.3 gives false and 1.14.4 gives true, while 1.12.x and 2.x fail the first two
    // comparisons whatever their release number.
    return major == 1 && minor == 14 && release >= 4;
}

} // namespace

TEST(ReadProduct, EachMissingDatasetStopsTheStage)
{
    // The loop value is both the index of the removed dataset and the number opened before it.
    // With missing at 2, two progress lines appear and the error names /CAM/fileSize_CAM.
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
        // The output directory is also the one holding the product, so the product alone in the
        // listing shows that no image was written.
        EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
    }
}

TEST(ReadProduct, RankAboveSevenIsRefusedAndRankSevenRead)
{
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    CamProduct p = fixture::makeCam({3, 0, 5});

    std::vector<DatasetSpec> ds = fixture::camDatasets(p);
    // Eight dimensions whose product is 2 * 4 = 8, the same as the 3 + 0 + 5 bytes of the stream.
    // Size and content stay valid, which leaves the rank as the only reason for refusal.
    ds[1].dims = {2, 1, 1, 1, 1, 1, 1, 4};
    fixture::writeProduct(product, ds);
    Result r = runner::run({product, tmp.path()});
    EXPECT_EQ(r.status, 40);
    // Two lines, because the rank is looked at only after the dataset has been opened and
    // announced.
    EXPECT_EQ(r.out, openedLines(2));
    EXPECT_EQ(
        runner::toolErrLines(r.err),
        cascade({"ERROR: rank > MAX_RANK.", "[ERROR] readDataset(\"/CAM/data_CAM\") failure."},
                product));

    // One dimension of extent 1 is dropped, which gives rank seven and still 8 bytes. This run
    // must therefore give the same output and images as the unshaped stream.
    ds[1].dims = {2, 1, 1, 1, 1, 1, 4};
    fixture::writeProduct(product, ds);
    std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    r = runner::run({product, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fixture::dumpStdout(p));
    fixture::expectImages(p, out);
}

// The point count is taken from the first element whatever the shape of numPoints. The product
// holds three records, so taking the 99 instead would disagree with the data and change the
// output.
TEST(ReadProduct, ScalarAndMultiElementNumPointsUseTheFirstElement)
{
    CamProduct p = fixture::makeCam({3, 0, 5});
    struct Case {
        const char *what;
        // An empty list stands for a scalar. The number of values must equal the product of the
        // extents, which is 1 for the scalar and 2 for the other two shapes.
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
        // The directory is made before the run, and ASSERT stops the test here so that a failed
        // mkdir is not mistaken for a failure of the tool.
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
        // Spreads the lengths without a random source, so each run sees the same product: 0, 419,
        // 838, 1257, 176 and so on. The first record is empty, and no length reaches 1500.
        lengths.push_back((i * 7919) % 1500);
    }
    CamProduct p = fixture::makeCam(lengths);
    // A compressible stretch too, so that the coders do real work.
    for (size_t i = 0; i < p.stream.size() / 3; i++) {
        // Gives runs of 64 equal bytes: 0 to 63 hold 0, 64 to 127 hold 1, and so on. The other two
        // thirds of the stream keep the fixture's content.
        p.stream[i] = (char)(i / 64);
    }
    struct Case {
        const char *what;
        fixture::Filters f;
        // The filter that canEncode() is asked about. It is a single one even where filters are
        // combined, so shuffle and fletcher32 are not probed. The value also marks the
        // scale-offset case further down.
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
        // A filter that cannot be written counts as a failure rather than a silent skip, so lost
        // coverage is noticed. The loop goes on, and the remaining filters are still tested.
        if (!canEncode(c.needs)) {
            ADD_FAILURE() << c.what << ": this HDF5 library cannot write the filter";
            continue;
        }
        TempDir tmp;
        // Each case filters its own copy, so settings do not carry over to the next. The expected
        // output and images come from the unfiltered p, which is what makes the comparison one
        // with a plain product.
        CamProduct fp = p;
        fp.filters = c.f;
        fixture::writeProduct(tmp / "VORNEDFTS.h5", fixture::camDatasets(fp));
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        Result r = runner::run({tmp / "VORNEDFTS.h5", out});
        // Needs both conditions: the other filters must load on these releases too, and
        // scale-offset must load on all other releases. The continue below keeps the success
        // checks from running after the expected failure.
        if (c.needs == H5Z_FILTER_SCALEOFFSET && cannotReadFullRangeScaleOffset()) {
            // The image stream spans every byte value: on these releases
            // its read fails, the known way, and nothing is written.
            EXPECT_EQ(r.status, 40) << c.what;
            EXPECT_EQ(runner::toolErrLines(r.err),
                      cascade({"ERROR: H5Dread function failure.",
                               "[ERROR] readDataset(\"/CAM/data_CAM\") failure."},
                              tmp / "VORNEDFTS.h5"))
                << c.what;
            EXPECT_EQ(fixture::listDir(out), std::vector<std::string>{}) << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        // Compares the whole of standard error, not just the lines toolErrLines() picks out, so a
        // stray message from the library would fail the test as well.
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
        fixture::expectImages(p, out);
    }
}

// The stored type must match exactly, although HDF5 could convert most of these values to int32
// without loss. Each variant differs from the accepted type in byte order, sign, size, class or
// precision.
TEST(ReadProduct, IntegerDatasetsStoredOtherwiseAreRefused)
{
    struct Case {
        const char *what;
        hid_t type;
        std::vector<uint8_t> three; // the value 3 in that type
    };
    // Predefined HDF5 types cannot be modified, so a copy is changed and closed at the end.
    // Lowering the precision to 20 bits leaves the size at 4 bytes, so a check of size, sign and
    // byte order alone would miss it.
    hid_t i32_20bit = H5Tcopy(H5T_STD_I32LE);
    ASSERT_GE(H5Tset_precision(i32_20bit, 20), 0);
    // Every entry encodes a valid 3, so the refusal cannot come from the value. For float32, 3.0
    // is 0x40400000, which is stored low byte first as 0, 0, 0x40, 0x40.
    const Case types[] = {
        {"big-endian int32", H5T_STD_I32BE, fixture::i32be({3})},
        {"unsigned int32", H5T_STD_U32LE, fixture::i32le({3})},
        {"int64", H5T_STD_I64LE, {3, 0, 0, 0, 0, 0, 0, 0}},
        {"int16", H5T_STD_I16LE, {3, 0}},
        {"int8", H5T_STD_I8LE, {3}},
        {"float32", H5T_IEEE_F32LE, {0, 0, 0x40, 0x40}},
        {"int32 of 20-bit precision", i32_20bit, fixture::i32le({3})},
    };
    // Indices of the two integer datasets, numPoints and fileSize_CAM.
    for (int which : {0, 2}) {
        for (const Case &c : types) {
            TempDir tmp;
            std::string product = tmp / "VORNEDFTS.h5";
            // Three records of length 3 make the point count and each length the same number, so
            // one encoded 3 can fill either dataset.
            CamProduct p = fixture::makeCam({3, 3, 3});
            std::vector<DatasetSpec> ds = fixture::camDatasets(p);
            ds[which].type = c.type;
            ds[which].bytes.clear();
            // Repeats the encoded value once per element, so the byte count follows the new type:
            // an int64 dataset gets 8 bytes for each element, an int8 one gets 1.
            for (size_t i = 0; i < ds[which].dims[0]; i++) {
                ds[which].bytes.insert(ds[which].bytes.end(), c.three.begin(), c.three.end());
            }
            fixture::writeProduct(product, ds);
            Result r = runner::run({product, tmp.path()});
            EXPECT_EQ(r.status, 40) << c.what;
            EXPECT_EQ(r.out, openedLines(which + 1)) << c.what;
            // Only one line precedes the driver's closing lines here. Unlike the other refusals,
            // this one is expected without a readDataset() failure line.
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

TEST(ReadProduct, VariableLengthDatasetsAreRefusedUnread)
{
    // Read with their own type, their elements would arrive as pointers to
    // blocks the library allocates and nobody frees.
    struct Case {
        const char *what;
        // Index into kPaths and the dataset list, used to remove the ordinary dataset and to name
        // its replacement.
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
        // The fixed-length dataset has to go first, because the variable-length one is then added
        // to the finished file under the same path.
        ds.erase(ds.begin() + c.which);
        fixture::writeProduct(product, ds);
        fixture::addVlenDataset(product, kPaths[c.which], {"2026-12-15T06:41", "0123456789ABCDEF"},
                                c.kind);
        Result r = runner::run({product, tmp.path()});
        EXPECT_EQ(r.status, 40) << c.what;
        // The dataset is opened before its type is judged, so its own line is included: all four
        // lines for the time records, two for the image stream.
        EXPECT_EQ(r.out, openedLines(c.which + 1)) << c.what;
        EXPECT_EQ(
            runner::toolErrLines(r.err),
            cascade({"ERROR: variable-length datatype is not supported.",
                     std::string("[ERROR] readDataset(\"") + kPaths[c.which] + "\") failure."},
                    product))
            << c.what;
        EXPECT_EQ(fixture::listDir(tmp.path()), std::vector<std::string>{"VORNEDFTS.h5"});
    }
}

// Exercises hasVariableLength() directly on types that nest. A variable-length string has the
// class H5T_STRING, not H5T_VLEN, so looking for the sequence class alone would miss it, and
// arrays and compounds have to be searched through their parts.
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
    // Packed layout: n takes bytes 0 to 7 and s the pointer that follows. With 8-byte pointers the
    // size is 16, and the outer compound is 4 + 16 = 20 bytes with this one at offset 4.
    hid_t inner = H5Tcreate(H5T_COMPOUND, 8 + sizeof(char *));
    H5Tinsert(inner, "n", 0, H5T_NATIVE_INT64);
    H5Tinsert(inner, "s", 8, vstr);
    hid_t outer = H5Tcreate(H5T_COMPOUND, 4 + H5Tget_size(inner));
    H5Tinsert(outer, "i", 0, H5T_NATIVE_INT32);
    H5Tinsert(outer, "c", 4, inner);
    // The counterpart of the nested case, with a 16-byte string of fixed size. It shows that a
    // string member by itself is not reported.
    hid_t plain = H5Tcreate(H5T_COMPOUND, 4 + 16);
    H5Tinsert(plain, "i", 0, H5T_NATIVE_INT32);
    H5Tinsert(plain, "t", 4, fstr);
    hid_t arr_plain = H5Tarray_create2(plain, 1, four);
    struct Case {
        const char *what;
        hid_t type;
        // Compared for equality, so the answer must be exactly 0 or 1, and a negative error value
        // would fail too.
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
    for (const Case &c : cases) {
        EXPECT_EQ(hasVariableLength(c.type), c.found) << c.what;
    }
    // Inserting a type into a compound, or building an array from it, copies it, so each handle
    // made above has to be closed by itself. The predefined types belong to the library and are
    // left out.
    for (hid_t t : {arr_plain, plain, outer, inner, arr_vstr, arr_int, vseq, fstr, vstr}) {
        H5Tclose(t);
    }
}

TEST(ReadProduct, KnownLibraryFaultsNeverPassForSuccess)
{
    // Inputs kept from fuzzing that upset the HDF5 library itself (see the
    // README's known limits).  Where the library only loses memory, the run
    // still ends with the tool's own cascade and status; where it crashes,
    // the run must at least not look successful.  Nothing is written.
    enum Outcome {
        CASCADE, // the tool's messages and status 40
        CRASH,   // killed inside the library before the tool can report
        BOUNDED, // allocates without end: run with bounded memory, where the
                 // tool reports the failed open (the library may then crash
                 // while it shuts down)
    };
    struct Case {
        const char *file;
        Outcome outcome;
        // Number of datasets announced before the failure. Like the inner messages, it has no
        // effect for CRASH, where the output is not compared.
        int opened;
        std::vector<std::string> inner;
    };
    const Case cases[] = {
        {"VORNEDFTS_bad_header_checksum.h5",
         CASCADE,
         1,
         {"ERROR: H5Dopen function failure.", "[ERROR] readDataset(\"/CAM/data_CAM\") failure."}},
        {"VORNEDFTS_local_heap_undefined_address.h5", CRASH, 0, {}},
        {"VORNEDFTS_local_heap_huge_size.h5", CRASH, 0, {}},
        {"VORNEDFTS_shared_message_without_table.h5", CRASH, 0, {}},
        {"VORNEDFTS_compact_layout_empty.h5", CRASH, 0, {}},
        {"VORNEDFTS_local_heap_free_list_loop.h5",
         BOUNDED,
         0,
         {"ERROR: H5Dopen function failure.",
          "[ERROR] readDataset(\"/exposureAttribute/numPoints\") failure."}},
    };
#ifdef FTS_SANITIZED
    // The address sanitizer reserves far more address space than any
    // ulimit would allow; its own limit makes allocations fail instead.
    const std::vector<std::string> bounded = {
        "env", "ASAN_OPTIONS=allocator_may_return_null=1:soft_rss_limit_mb=1024"};
#else
    // The shell counts in KiB, so 1048576 is 1 GiB. The last "sh" becomes $0, which lets the
    // command appended after it arrive whole in "$@". The exec replaces the shell, so the status
    // or signal seen is that of the tool itself.
    const std::vector<std::string> bounded = {"sh", "-c", "ulimit -v 1048576 && exec \"$@\"", "sh"};
#endif
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = std::string(FTS_TEST_DATA_DIR) + "/" + c.file;
        Result r = c.outcome == BOUNDED ? runner::runWrapped(bounded, {product, tmp.path()})
                                        : runner::run({product, tmp.path()});
        if (c.outcome == CASCADE) {
            EXPECT_EQ(r.signal, 0) << c.file;
            EXPECT_EQ(r.status, 40) << c.file << r.err;
        } else {
            // BOUNDED comes here as well as CRASH: the library may still die while shutting down
            // after the tool has reported, so status 40 cannot be required, only something other
            // than success.
            EXPECT_NE(r.status, 0) << c.file;
        }
        // A process killed inside the library may lose buffered output, so messages are compared
        // only where the tool gets to report the failure.
        if (c.outcome != CRASH) {
            EXPECT_EQ(r.out, openedLines(c.opened)) << c.file;
            EXPECT_EQ(runner::toolErrLines(r.err), cascade(c.inner, product)) << c.file;
        }
        // The product is read from the test data directory, so here the output directory must be
        // entirely empty, without even a product file in it.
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
    // The first size fits in 64 bits but not in memory: 2^40 is 1099511627776 bytes. The second
    // has 2^31 * 2^31 = 2^62 elements of 8 bytes, which makes 2^65 and would wrap if multiplied
    // unchecked. The hsize_t casts keep the shifts from overflowing int.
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
        // Only the declared extents matter, so no data is written and the product stays small.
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
    // An unwritten dataset normally reads as the fill value, zero by default. When fill values are
    // never written, the library leaves the read buffer as it was, so a count of zero then depends
    // on the buffer having been zeroed beforehand.
    for (bool fill_never : {false, true}) {
        TempDir tmp;
        std::vector<DatasetSpec> ds = fixture::camDatasets(fixture::makeCam({3, 0, 5}));
        ds[0].write = false;
        ds[0].fill_never = fill_never;
        fixture::writeProduct(tmp / "VORNEDFTS.h5", ds);
        Result r = runner::run({tmp / "VORNEDFTS.h5", tmp.path()});
        EXPECT_EQ(r.status, 0) << fill_never << r.err;
        // All four datasets are still opened and the run succeeds; a count of zero just means that
        // there are no images to write.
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
        // Runs after failed assertions too, so buffers left attached by a failing read are
        // released here. The count that follows covers files, datasets, groups, attributes and
        // named types that are still open.
        clearGlobal();
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
    }
    // Runs the reading stage inside the test process and keeps its output in out_ and err_,
    // replacing that of the previous call. The handle count is checked after each read, so a leak
    // on an error path is tied to the call that caused it.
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
    // -2 reports a dataset that could not be read, in contrast to the -1 for a file that could not
    // be opened.
    EXPECT_EQ(readQuietly(product), -2);
    EXPECT_NE(g_fts.numPoints.data, nullptr);
    EXPECT_NE(g_fts.data_CAM.data, nullptr);
    // 3 + 0 + 5 bytes of image stream. What was loaded before the failure stays in the store, and
    // cleaning up is left to the caller.
    EXPECT_EQ(g_fts.data_CAM.memsz, 8u);
    EXPECT_EQ(g_fts.fileSize_CAM.data, nullptr);
    EXPECT_EQ(g_fts.time_CAM.data, nullptr);
    // Empties the store before the second read, so the first two buffers are not lost and the
    // pointers checked next cannot be left over from the first run.
    clearGlobal();

    // Unreadable (corrupted checksum): the third buffer stays attached.
    ds[2].filters.fletcher32 = true;
    // The checksum lets the library notice the damage when it reads. Four 4-byte elements need
    // exactly the 16 bytes of text, which is not compressed and so can be found in the file by its
    // own letters.
    ds[2].dims = {4};
    ds[2].bytes = fixture::text("LEN!LEN!LEN!LEN!");
    fixture::writeProduct(product, ds);
    fixture::corrupt(product, "LEN!LEN!");
    EXPECT_EQ(readQuietly(product), -2);
    EXPECT_NE(err_.find("ERROR: H5Dread function failure.\n[ERROR] "
                        "readDataset(\"/CAM/fileSize_CAM\") failure.\n"),
              std::string::npos)
        << err_;
    // The buffer, its size and its extents are recorded before H5Dread runs, so they survive its
    // failure. Clearing the store has to release this buffer although it never received valid
    // data.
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
    // Fills the structure with a non-zero pattern, so a field that clearDataset() forgets shows
    // up. The pointer and size are then made genuine, because they are all it has to go by when it
    // releases the buffer.
    memset(&d, 0x5a, sizeof(d));
    d.data = allocBuffer(10);
    d.memsz = 10;
    clearDataset(&d);
    // Goes through every slot of the array, not just those a rank would cover, so no old extent
    // can linger behind a smaller one.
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

TEST(ReadProduct, DataKeptInOtherFilesIsRefused)
{
    // A product can name other files for its data: external raw-data files,
    // virtual datasets and external links.  Followed, they would copy any
    // readable file (here a "secret" beside the product) into an image.
    struct Case {
        const char *what;
        // Adds /CAM/data_CAM to a product that is open for writing; dir is where the files to be
        // pointed at lie.
        std::function<void(hid_t file, const std::string &dir)> add_data_CAM;
        // The first two kinds are datasets of the product itself, so they open and are announced
        // before being refused. The external link already fails at the open, so its case lacks the
        // line for data_CAM.
        std::string opened; // progress lines
        std::vector<std::string> inner;
    };
    const std::string opened2 = "dataset \"/exposureAttribute/numPoints\" was opened.\n"
                                "dataset \"/CAM/data_CAM\" was opened.\n";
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
         opened2, elsewhere},
        {"virtual dataset",
         [](hid_t file, const std::string &dir) {
             hsize_t dims[1] = {8};
             hid_t space = H5Screate_simple(1, dims, NULL);
             hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
             // Maps the whole 8-byte extent onto /secret in the other file, so the product holds
             // the mapping but none of the bytes.
             H5Pset_virtual(dcpl, space, (dir + "/other.h5").c_str(), "/secret", space);
             H5Dclose(H5Dcreate2(file, "/CAM/data_CAM", H5T_STD_U8LE, space, H5P_DEFAULT, dcpl,
                                 H5P_DEFAULT));
             H5Pclose(dcpl);
             H5Sclose(space);
         },
         opened2, elsewhere},
        {"external link",
         [](hid_t file, const std::string &dir) {
             // Creating the link stores only the file name and object path; the target is not
             // opened until something follows the link.
             H5Lcreate_external((dir + "/other.h5").c_str(), "/secret", file, "/CAM/data_CAM",
                                H5P_DEFAULT, H5P_DEFAULT);
         },
         "dataset \"/exposureAttribute/numPoints\" was opened.\n",
         {"ERROR: H5Dopen function failure.", "[ERROR] readDataset(\"/CAM/data_CAM\") failure."}},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string product = tmp / "VORNEDFTS.h5";
        // The targets really exist and hold 8 readable bytes, so the refusal cannot be explained
        // by a missing file or a wrong size.
        fixture::writeFile(tmp / "secret", "SECRET!!");
        DatasetSpec secret;
        secret.path = "/secret";
        secret.dims = {8};
        secret.bytes = fixture::text("SECRET!!");
        fixture::writeProduct(tmp / "other.h5", {secret});

        // One record of length 8 matches the secret exactly. Had the data been followed, the
        // product would be consistent and its bytes would end up in an image.
        CamProduct p = fixture::makeCam({8});
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        ds.erase(ds.begin() + 1);
        fixture::writeProduct(product, ds);
        hid_t file = H5Fopen(product.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        c.add_data_CAM(file, tmp.path());
        // Closed before the tool starts, so the new object is on disk and no handle of the test
        // keeps the file open or locked.
        ASSERT_GE(H5Fclose(file), 0);

        // A directory of its own, because the temporary one already holds the secret and both HDF5
        // files, and the listing must come out empty.
        std::string out = tmp / "out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        Result r = runner::run({product, out});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.out, c.opened) << c.what;
        EXPECT_EQ(runner::toolErrLines(r.err), cascade(c.inner, product)) << c.what;
        EXPECT_EQ(fixture::listDir(out), std::vector<std::string>{}) << c.what;
    }
}

// Sizes on both sides of where allocBuffer turns from calloc to huge-page
// mappings: every buffer is zero-filled, writable to its last byte, and given
// back the way it was taken (free on a mapping, or munmap on heap memory,
// crashes or shows under the sanitizer).  A size that cannot be rounded up to
// whole pages is refused rather than wrapped to a tiny mapping.
TEST(Store, BuffersAreZeroFilledAndReleasedAtEverySize)
{
    const size_t MiB = 1 << 20;
    // The three values around 2 MiB straddle the switch, and the last is no multiple of any page
    // size. Size 0 must still give a non-null pointer, so that null can mean failure alone.
    const size_t sizes[] = {0, 1, 4095, 2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 5 * MiB + 12345};
    for (size_t size : sizes) {
        Dataset d;
        initDataset(&d);
        d.data = allocBuffer(size);
        ASSERT_NE(d.data, nullptr) << size;
        d.memsz = size;
        const char *bytes = (const char *)d.data;
        EXPECT_EQ(std::count(bytes, bytes + size, 0), (std::ptrdiff_t)size) << size;
        // Writes up to the last requested byte, which would fault or be reported if the buffer
        // were shorter than asked for.
        memset(d.data, 0xa5, size);
        clearDataset(&d);
        EXPECT_EQ(d.data, nullptr) << size;
    }
    EXPECT_EQ(allocBuffer(SIZE_MAX), nullptr);
    // With a 64-bit size_t this is one below 2^64 - 2^21, the last multiple of 2 MiB that fits.
    // Rounding up does not wrap here, but no address space can hold the result, so the failed
    // request itself must come back as null.
    EXPECT_EQ(allocBuffer(SIZE_MAX - 2 * MiB), nullptr);
}
