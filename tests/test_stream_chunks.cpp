// Image streams stored in chunks, read one window of whole chunks at a time
// while the images are written: the bytes of every pipeline, however the
// windows fall and however many threads decode them; chunks outside the
// file refused before any image; a chunk that fails to decode mid-stream;
// chunks never written and edge chunks stored unfiltered, as the library
// reads them.  HDF5 releases before 1.10.5 load such streams whole
// (test_read_fts_dataset.cpp): of these tests, only the tool's runs of the last apply.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fixture.h"
#include "global.h"
#include "main.h"
#include "read_fts_dataset.h"
#include "runner.h"
#include "stream_chunks.h"

using fixture::CamProduct;
using fixture::DatasetSpec;
using fixture::Workspace;
using runner::Result;

namespace {

// Images of mixed lengths, some far larger than a chunk, some empty, for
// several chunks of 4096 bytes and windows that images span.
std::vector<int32_t> mixedLengths()
{
    std::vector<int32_t> lengths;
    for (int i = 0; i < 40; i++) {
        lengths.push_back((i * 7919) % 1500);
    }
    lengths[5] = 0;
    lengths[9] = 13000;
    lengths[30] = 5000;
    return lengths;
}

} // namespace

#if H5_VERSION_GE(1, 10, 5)

namespace {

const std::string kOpened = fixture::openedLines();

// Read the stream of the loaded store image by image through a chunk
// reader of windows of at least `window` bytes and `threads` threads.
// Returns the images put one after the other, or what was had up to a
// failure.
std::string readImages(const CamProduct &p, uint64_t window, int threads, int *ret)
{
    uint64_t need = 0;
    for (int32_t len : p.lengths) {
        need += (uint64_t)len;
    }
    std::string got;
    ChunkReader *reader = NULL;
    *ret = openChunkReader(&g_fts.data_CAM, need, window, threads, &reader);
    uint64_t at = 0;
    for (size_t i = 0; *ret == 0 && i < p.lengths.size(); i++) {
        const char *bytes = NULL;
        if (p.lengths[i] > 0) {
            *ret = chunkBytes(reader, at, (uint64_t)p.lengths[i], &bytes);
            if (*ret == 0) {
                got.append(bytes, (size_t)p.lengths[i]);
            }
        }
        at += (uint64_t)p.lengths[i];
    }
    closeChunkReader(reader);
    return got;
}

// How the tests read a stream of chunks of 4096 bytes in-process: windows
// of one chunk decoded by the writer, of three chunks by one thread, of one
// chunk by three threads, and the tool's own.
struct Reading {
    uint64_t window;
    int threads;
};
const Reading kReadings[] = {{1, 0}, {3 * 4096, 1}, {1, 3}, {CHUNK_WINDOW_MIN, -1}};

// Where the stored bytes of the stream's chunk that begins at element
// `first` lie in the product file, and how many there are: found by the
// bytes themselves, as the library reads them (releases differ on whether
// a chunk's address counts the user block).  `pos` is npos where the chunk
// cannot be read.
struct StoredChunk {
    size_t pos = std::string::npos;
    size_t size = 0;
};

StoredChunk storedChunk(const std::string &product, hsize_t first)
{
    StoredChunk c;
    hid_t file = H5Fopen(product.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dset = file >= 0 ? H5Dopen2(file, "/CAM/data_CAM", H5P_DEFAULT) : -1;
    hsize_t offset[1] = {first};
    hsize_t size = 0;
    uint32_t mask = 0;
    if (dset >= 0 && H5Dget_chunk_storage_size(dset, offset, &size) >= 0 && size > 0) {
        std::string raw(size, '\0');
        if (H5Dread_chunk(dset, H5P_DEFAULT, offset, &mask, &raw[0]) >= 0) {
            c.pos = fixture::readFile(product).find(raw);
            c.size = size;
        }
    }
    if (dset >= 0) {
        H5Dclose(dset);
    }
    if (file >= 0) {
        H5Fclose(file);
    }
    EXPECT_NE(c.pos, std::string::npos) << "chunk at element " << first << " not found";
    return c;
}

// Little-endian bytes of a 64-bit value, as the file stores addresses.
std::string le64(uint64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) {
        s[i] = (char)(v >> (8 * i));
    }
    return s;
}

// Move the stream's chunk that begins at element `first` to `where` (an
// offset in the file): its address in the chunk index, found by its bytes,
// is rewritten, past a user block of `userblock` bytes.
bool moveChunk(const std::string &product, hsize_t first, uint64_t where, hsize_t userblock)
{
    StoredChunk c = storedChunk(product, first);
    std::string bytes = fixture::readFile(product);
    size_t at = bytes.find(le64(c.pos - userblock));
    EXPECT_NE(at, std::string::npos) << "the address of the chunk at " << first << " not found";
    if (c.pos == std::string::npos || at == std::string::npos) {
        return false;
    }
    bytes.replace(at, 8, le64(where - userblock));
    return fixture::writeFile(product, bytes);
}

// Rewrite the Fletcher-32 checksum of every stored chunk of the stream
// (`chunks` of `chunk` elements) with the bytes of each 16-bit half
// swapped, as library releases before 1.6.3 wrote it on little-endian
// machines.
bool swapChecksums(const std::string &product, hsize_t chunk, size_t chunks)
{
    std::string bytes = fixture::readFile(product);
    for (size_t i = 0; i < chunks; i++) {
        StoredChunk c = storedChunk(product, i * chunk);
        if (c.pos == std::string::npos) {
            return false;
        }
        char *sum = &bytes[c.pos + c.size - 4];
        std::swap(sum[0], sum[1]);
        std::swap(sum[2], sum[3]);
    }
    return fixture::writeFile(product, bytes);
}

} // namespace

// Every pipeline the tests can write, streamed: the tool decodes deflate
// alone or with the shuffle and Fletcher-32 itself, the library every other
// pipeline.  In-process the images come out byte for byte however the
// windows fall (one chunk, several, the tool's own size) and whether the
// writer decodes or one or three threads run ahead; every identifier is
// released after.  Then the tool itself writes them all.
TEST(ChunkedStream, EveryPipelineStreamsTheSameBytes)
{
    struct Case {
        const char *what;
        fixture::Filters f;
        hid_t type;
        hsize_t userblock;
        int decoder;
        H5Z_filter_t needs;
        bool swapped; // checksums rewritten as before HDF5 1.6.3 (swapChecksums)
    };
    auto filters = [](bool shuffle, int deflate, bool fletcher32, bool szip) {
        fixture::Filters f;
        f.shuffle = shuffle;
        f.deflate = deflate;
        f.fletcher32 = fletcher32;
        f.szip = szip;
        return f;
    };
    fixture::Filters nbit;
    nbit.nbit = true;
    fixture::Filters scaleoffset;
    scaleoffset.scaleoffset = true;
    const hsize_t chunk = 4096;
    const Case cases[] = {
        {"deflate", filters(false, 6, false, false), H5T_STD_U8LE, 0, CHUNK_DECODE_DEFLATE,
         H5Z_FILTER_DEFLATE, false},
        {"shuffle + deflate + fletcher32", filters(true, 9, true, false), H5T_STD_U8LE, 0,
         CHUNK_DECODE_DEFLATE, H5Z_FILTER_DEFLATE, false},
        {"shuffle of 16-bit elements + deflate + fletcher32", filters(true, 1, true, false),
         H5T_STD_U16LE, 0, CHUNK_DECODE_DEFLATE, H5Z_FILTER_DEFLATE, false},
        {"shuffle of 32-bit elements + deflate", filters(true, 1, false, false), H5T_STD_I32BE, 0,
         CHUNK_DECODE_DEFLATE, H5Z_FILTER_DEFLATE, false},
        {"deflate + fletcher32 after a user block", filters(false, 1, true, false), H5T_STD_U8LE,
         512, CHUNK_DECODE_DEFLATE, H5Z_FILTER_DEFLATE, false},
        {"deflate + fletcher32 with checksums swapped as before HDF5 1.6.3",
         filters(false, 1, true, false), H5T_STD_U8LE, 0, CHUNK_DECODE_DEFLATE, H5Z_FILTER_DEFLATE,
         true},
        {"no filter", filters(false, -1, false, false), H5T_STD_U8LE, 0, CHUNK_DECODE_LIBRARY,
         H5Z_FILTER_DEFLATE, false},
        {"fletcher32 alone", filters(false, -1, true, false), H5T_STD_U8LE, 0, CHUNK_DECODE_LIBRARY,
         H5Z_FILTER_FLETCHER32, false},
        {"szip", filters(false, -1, false, true), H5T_STD_U8LE, 0, CHUNK_DECODE_LIBRARY,
         H5Z_FILTER_SZIP, false},
        {"shuffle + szip", filters(true, -1, false, true), H5T_STD_U8LE, 0, CHUNK_DECODE_LIBRARY,
         H5Z_FILTER_SZIP, false},
        {"n-bit", nbit, H5T_STD_U8LE, 0, CHUNK_DECODE_LIBRARY, H5Z_FILTER_NBIT, false},
        {"scale-offset", scaleoffset, H5T_STD_U8LE, 0, CHUNK_DECODE_LIBRARY, H5Z_FILTER_SCALEOFFSET,
         false},
    };
    CamProduct p = fixture::makeCam(mixedLengths(), 4);
    // A compressible stretch too, so that the coders do real work.
    for (size_t i = 0; i < p.stream.size() / 3; i++) {
        p.stream[i] = (char)(i / 64);
    }
    p.stream_chunk = chunk;
    uint64_t need = p.stream.size();
    p.stream.resize((p.stream.size() + 7) / 8 * 8, 'x'); // whole elements of every width
    const size_t chunks = (p.stream.size() + chunk - 1) / chunk;
    for (const Case &c : cases) {
        if (!fixture::canEncode(c.needs)) {
            ADD_FAILURE() << c.what << ": this HDF5 library cannot write the filter";
            continue;
        }
        if (c.needs == H5Z_FILTER_SCALEOFFSET && fixture::cannotReadFullRangeScaleOffset()) {
            continue; // these releases fail to decode it: FilteredProductsLoadExactlyAsPlainOnes
        }
        Workspace s;
        CamProduct q = p;
        q.filters = c.f;
        std::vector<DatasetSpec> ds = fixture::camDatasets(q);
        size_t esize = H5Tget_size(c.type);
        ds[1].type = c.type;
        ds[1].dims.assign(1, q.stream.size() / esize);
        ds[1].chunk = chunk / esize;
        fixture::FileSpec spec;
        spec.userblock = c.userblock;
        ASSERT_TRUE(fixture::writeProduct(s.product, ds, spec)) << c.what;
        if (c.swapped) {
            ASSERT_TRUE(swapChecksums(s.product, chunk, chunks)) << c.what;
        }
        std::string ids = fixture::openIdentifiers();

        initGlobal();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(read_fts_dataset(s.product.c_str()), 0) << c.what;
        ASSERT_NE(g_fts.data_CAM.chunked, nullptr) << c.what << ": the stream was not streamed";
        EXPECT_EQ(g_fts.data_CAM.data, nullptr) << c.what;
        EXPECT_EQ(g_fts.data_CAM.chunked->decoder, c.decoder) << c.what;
        for (const Reading &r : kReadings) {
            int ret = -1;
            std::string got = readImages(q, r.window, r.threads, &ret);
            EXPECT_EQ(ret, 0) << c.what << ", window " << r.window << ", threads " << r.threads;
            EXPECT_TRUE(got == q.stream.substr(0, need))
                << c.what << ", window " << r.window << ", threads " << r.threads;
        }
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
        clearGlobal();
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << c.what;
        EXPECT_EQ(fixture::openIdentifiers(), ids) << c.what;

        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, fixture::dumpStdout(q)) << c.what;
        fixture::expectImages(q, s.out);
    }
}

// A chunk that lies outside the file is refused in the reading stage, before
// any image is written, with a line naming where it begins in the stream:
// moved past the end of the file, or ending one byte past it, after a user
// block or not.  The places of a stream of more chunks than the library can
// list cheaply before HDF5 1.14 are checked by the library as each chunk is
// read: there the run stops at that chunk, the images before it written.
TEST(ChunkedStream, ChunkOutsideTheFileIsRefusedBeforeAnyImage)
{
    struct Case {
        const char *what;
        hsize_t userblock;
        hsize_t chunk;
        size_t bad; // the chunk moved
        bool one_past;
    };
    const Case cases[] = {
        {"moved past the end", 0, 4096, 2, false},
        {"moved past the end, after a user block", 1024, 4096, 2, false},
        {"ending one byte past the end", 0, 4096, 3, true},
        {"one of many small chunks moved past the end", 0, 8, 1100, false},
    };
    CamProduct p = fixture::makeCam(mixedLengths(), 6);
    p.filters.deflate = 1;
    p.filters.fletcher32 = true;
    for (const Case &c : cases) {
        Workspace s;
        CamProduct q = p;
        q.stream_chunk = c.chunk;
        fixture::FileSpec spec;
        spec.userblock = c.userblock;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(q), spec)) << c.what;
        StoredChunk bad = storedChunk(s.product, c.bad * c.chunk);
        struct stat st;
        ASSERT_EQ(stat(s.product.c_str(), &st), 0);
        uint64_t where = c.one_past ? (uint64_t)st.st_size - bad.size + 1 : (uint64_t)st.st_size;
        ASSERT_TRUE(moveChunk(s.product, c.bad * c.chunk, where, c.userblock)) << c.what;

        const uint64_t at = c.bad * c.chunk;
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 40) << c.what;
        unsigned major = 0, minor = 0, release = 0;
        ASSERT_GE(H5get_libversion(&major, &minor, &release), 0);
        // Listed in one pass from 1.14 on; before, where few enough.
        size_t chunks = (q.stream.size() + c.chunk - 1) / c.chunk;
        bool listed = major > 1 || minor >= 14 || chunks <= 1024 || chunks <= c.chunk / 256;
        if (listed) {
            EXPECT_EQ(r.out, fixture::openedLines(2)) << c.what;
            EXPECT_EQ(runner::toolErrLines(r.err),
                      fixture::readFailureLines({"ERROR: the chunk at byte " + std::to_string(at) +
                                                     " of the dataset lies outside the file.",
                                                 "[ERROR] readDataset(\"/CAM/data_CAM\") failure."},
                                                s.product))
                << c.what;
            EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{}) << c.what;
            continue;
        }
        // The first image that reaches into the chunk stops the run.
        size_t stop = 0;
        uint64_t end = 0;
        while (end + (uint64_t)q.lengths[stop] <= at) {
            end += (uint64_t)q.lengths[stop++];
        }
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(q, stop + 1)) << c.what;
        EXPECT_EQ(
            runner::toolErrLines(r.err),
            fixture::failureLines({"[ERROR] the data_CAM chunk at byte " + std::to_string(at) +
                                   " of the image stream cannot be decoded."},
                                  s.product))
            << c.what;
        CamProduct before = q;
        before.lengths.resize(stop);
        before.times.resize(16 * stop);
        fixture::expectImages(before, s.out);
    }
}

// A chunk that fails to decode once images have been written (a flipped
// byte: the checksum fails, or the deflate stream no longer holds) ends
// the run at the first image that needs it, with a line naming where the
// chunk begins in the stream; the images before it stay, whole, and no
// file is made for that image.  Decoded by the tool or by the library: a
// chunk the tool cannot decode is read by the library, whose report of the
// failure comes first.
TEST(ChunkedStream, ChunkFailingMidStreamKeepsTheImagesBeforeIt)
{
    struct Case {
        const char *what;
        fixture::Filters f;
        size_t bad; // the chunk spoiled
    };
    std::vector<Case> cases(3);
    cases[0].what = "deflate + fletcher32: the checksum fails";
    cases[0].f.deflate = 1;
    cases[0].f.fletcher32 = true;
    cases[0].bad = 4;
    cases[1].what = "deflate: the stream breaks";
    cases[1].f.deflate = 1;
    cases[1].bad = 3;
    cases[2].what = "szip + fletcher32, through the library";
    cases[2].f.szip = true;
    cases[2].f.fletcher32 = true;
    cases[2].bad = 5;
    const hsize_t chunk = 4096;
    CamProduct p = fixture::makeCam(mixedLengths(), 8);
    p.stream_chunk = chunk;
    for (const Case &c : cases) {
        Workspace s;
        CamProduct q = p;
        q.filters = c.f;
        ASSERT_TRUE(fixture::writeProduct(s.product, fixture::camDatasets(q))) << c.what;
        StoredChunk bad = storedChunk(s.product, c.bad * chunk);
        ASSERT_NE(bad.pos, std::string::npos);
        std::string bytes = fixture::readFile(s.product);
        bytes[bad.pos + bad.size / 2] ^= 0x10;
        ASSERT_TRUE(fixture::writeFile(s.product, bytes));

        const uint64_t at = c.bad * chunk;
        size_t stop = 0;
        uint64_t end = 0;
        while (end + (uint64_t)q.lengths[stop] <= at) {
            end += (uint64_t)q.lengths[stop++];
        }
        ASSERT_GT(stop, 0u) << c.what;
        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 40) << c.what;
        EXPECT_EQ(r.out, kOpened + fixture::pointLines(q, stop + 1)) << c.what;
        EXPECT_EQ(
            runner::toolErrLines(r.err),
            fixture::failureLines({"[ERROR] the data_CAM chunk at byte " + std::to_string(at) +
                                   " of the image stream cannot be decoded."},
                                  s.product))
            << c.what;
        CamProduct before = q;
        before.lengths.resize(stop);
        before.times.resize(16 * stop);
        fixture::expectImages(before, s.out);
        // In a combined log, the library's report and the lines follow the
        // progress printed before them.
        std::string log = s.tmp / "log";
        runner::runWrapped({"sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log}, {s.product, s.out});
        std::string text = fixture::readFile(log);
        std::string before_lines = kOpened + fixture::pointLines(q, stop + 1);
        EXPECT_EQ(text.find(before_lines), 0u) << c.what << ": " << text;
        EXPECT_EQ(text.find("HDF5-DIAG: "), before_lines.size()) << c.what << ": " << text;
    }
}

namespace {

// A filter of the tool's own tests, registered only while a product is
// written: it leaves the bytes as they are.
const H5Z_filter_t kTestFilter = 32000;

size_t keepBytes(unsigned int, size_t, const unsigned int[], size_t nbytes, size_t *, void **)
{
    return nbytes;
}

} // namespace

// A stream that needs a filter the library lacks is not read in chunks: it
// is loaded as before, and the library's read refuses it in the reading
// stage, before any image is written.
TEST(ChunkedStream, StreamNeedingAMissingFilterIsRefusedBeforeAnyImage)
{
    const H5Z_class2_t filter = {H5Z_CLASS_T_VERS,  kTestFilter, 1,    1,
                                 "fts test filter", NULL,        NULL, keepBytes};
    Workspace s;
    CamProduct p = fixture::makeCam(mixedLengths(), 9);
    std::vector<DatasetSpec> ds = fixture::camDatasets(p);
    ds[1].filters.deflate = 1;
    ds[1].filters.custom = kTestFilter;
    ASSERT_GE(H5Zregister(&filter), 0);
    bool written = fixture::writeProduct(s.product, ds);
    ASSERT_GE(H5Zunregister(kTestFilter), 0);
    ASSERT_TRUE(written);

    Result r = runner::run({s.product, s.out});
    EXPECT_EQ(r.status, 40);
    EXPECT_EQ(r.out, fixture::openedLines(2));
    EXPECT_EQ(runner::toolErrLines(r.err),
              fixture::readFailureLines({"ERROR: H5Dread function failure.",
                                         "[ERROR] readDataset(\"/CAM/data_CAM\") failure."},
                                        s.product));
    EXPECT_EQ(fixture::listDir(s.out), std::vector<std::string>{});
}

#endif

namespace {

// The image stream of `product` as the library reads it whole, into a
// buffer of zeros (as the tool's own buffer for a stream it loads), with
// its stored type as the memory type.
std::string libraryStream(const std::string &product)
{
    std::string bytes;
    hid_t file = H5Fopen(product.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    hid_t dset = file >= 0 ? H5Dopen2(file, "/CAM/data_CAM", H5P_DEFAULT) : -1;
    hid_t type = dset >= 0 ? H5Dget_type(dset) : -1;
    hid_t space = dset >= 0 ? H5Dget_space(dset) : -1;
    if (type >= 0 && space >= 0) {
        bytes.assign((size_t)H5Sget_simple_extent_npoints(space) * H5Tget_size(type), '\0');
        EXPECT_GE(H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &bytes[0]), 0);
    }
    for (hid_t id : {space, type}) {
        if (id >= 0) {
            H5Idec_ref(id);
        }
    }
    if (dset >= 0) {
        H5Dclose(dset);
    }
    if (file >= 0) {
        H5Fclose(file);
    }
    EXPECT_NE(bytes, "") << product << ": the library cannot read the stream";
    return bytes;
}

} // namespace

// Chunks never written read as the library reads them: its fill value
// (whatever it is and however wide the elements, shuffled or not), or, where
// the fill value is undefined or its time is "never", nothing at all (the
// zeros of a stream loaded whole), even in a window that held other chunks
// before; and a partial last chunk the library stored without its filters
// is taken as stored.  Each row extracts exactly the bytes of the library's
// read of the whole stream, read in-process however the windows fall and by
// the tool itself, with status 0.
TEST(ChunkedStream, UnwrittenAndUnfilteredChunksReadAsTheLibraryReadsThem)
{
    struct Case {
        const char *what;
        fixture::Filters f;
        hid_t type;
        std::vector<hsize_t> holes; // chunks never written; kLast: the last one
        std::vector<uint8_t> fill;  // one element's bytes, or empty for the default
        bool fill_undefined;
        bool fill_never;
        bool raw_edge;
    };
    const hsize_t kLast = UINT64_MAX;
    auto filters = [](bool shuffle, bool fletcher32, bool deflate) {
        fixture::Filters f;
        f.shuffle = shuffle;
        f.fletcher32 = fletcher32;
        f.deflate = deflate ? 1 : -1;
        return f;
    };
    const fixture::Filters deflate = filters(false, false, true);
    const fixture::Filters all = filters(true, true, true);
    const Case cases[] = {
        {"deflate, the first chunk never written, default fill value",
         deflate,
         H5T_STD_U8LE,
         {0},
         {},
         false,
         false,
         false},
        {"deflate, a middle chunk never written, fill value 0x5a",
         deflate,
         H5T_STD_U8LE,
         {5},
         {0x5a},
         false,
         false,
         false},
        {"deflate, the last chunk (partial) never written, fill value 0xa5",
         deflate,
         H5T_STD_U8LE,
         {kLast},
         {0xa5},
         false,
         false,
         false},
        {"shuffle of 1-byte elements + deflate, fill value 0x11",
         filters(true, false, true),
         H5T_STD_U8LE,
         {0, 5},
         {0x11},
         false,
         false,
         false},
        {"shuffle of 2-byte elements + deflate, fill value 0x1234",
         filters(true, false, true),
         H5T_STD_U16LE,
         {5},
         {0x34, 0x12},
         false,
         false,
         false},
        {"shuffle of 4-byte elements + deflate, fill value 0x12345678",
         filters(true, false, true),
         H5T_STD_I32LE,
         {5},
         {0x78, 0x56, 0x34, 0x12},
         false,
         false,
         false},
        {"shuffle of 8-byte big-endian elements + deflate, fill value 0x0102030405060708",
         filters(true, false, true),
         H5T_STD_U64BE,
         {2, 5},
         {1, 2, 3, 4, 5, 6, 7, 8},
         false,
         false,
         false},
        {"deflate + fletcher32, fill value zero",
         filters(false, true, true),
         H5T_STD_U8LE,
         {5},
         {0},
         false,
         false,
         false},
        {"shuffle + deflate + fletcher32 on 4-byte elements, first and last chunks",
         all,
         H5T_STD_U32LE,
         {0, kLast},
         {0xef, 0xbe, 0xad, 0xde},
         false,
         false,
         false},
        {"deflate, fill value undefined", deflate, H5T_STD_U8LE, {5}, {}, true, false, false},
        {"shuffle + deflate, fill time never",
         filters(true, false, true),
         H5T_STD_U16LE,
         {5, 7},
         {0x34, 0x12},
         false,
         true,
         false},
        {"no filter, fill time never",
         filters(false, false, false),
         H5T_STD_U8LE,
         {5},
         {0x5a},
         false,
         true,
         false},
        {"deflate, the partial last chunk stored unfiltered",
         deflate,
         H5T_STD_U8LE,
         {},
         {},
         false,
         false,
         true},
        {"shuffle + deflate + fletcher32, the partial last chunk stored unfiltered after a "
         "chunk never written",
         all,
         H5T_STD_U32LE,
         {kLast - 1},
         {0xef, 0xbe, 0xad, 0xde},
         false,
         false,
         true},
        {"deflate, the partial last chunk (unfiltered) never written",
         deflate,
         H5T_STD_U8LE,
         {kLast},
         {0x5a},
         false,
         false,
         true},
    };
    const hsize_t chunk = 4096;
    CamProduct p = fixture::makeCam(mixedLengths(), 11);
    p.stream_chunk = chunk;
    p.stream.resize((p.stream.size() + 7) / 8 * 8, 'x'); // whole elements of every width
    const hsize_t chunks = (p.stream.size() + chunk - 1) / chunk;
    ASSERT_NE(p.stream.size() % chunk, 0u) << "the last chunk must be partial";
    ASSERT_GT(chunks, 8u);
    for (const Case &c : cases) {
#if !H5_VERSION_GE(1, 10, 0)
        if (c.raw_edge) {
            continue; // no such chunks before HDF5 1.10
        }
#endif
        Workspace s;
        CamProduct q = p;
        q.filters = c.f;
        std::vector<DatasetSpec> ds = fixture::camDatasets(q);
        size_t esize = H5Tget_size(c.type);
        ds[1].type = c.type;
        ds[1].dims.assign(1, q.stream.size() / esize);
        ds[1].chunk = chunk / esize;
        ds[1].fill = c.fill;
        ds[1].fill_undefined = c.fill_undefined;
        ds[1].fill_never = c.fill_never;
        ds[1].raw_edge = c.raw_edge;
        std::string expected = q.stream;
        for (hsize_t h : c.holes) {
            h = h >= kLast - 1 ? chunks - 1 - (kLast - h) : h;
            ds[1].holes.push_back(h);
            for (size_t b = h * chunk; b < std::min<size_t>((h + 1) * chunk, q.stream.size());
                 b++) {
                bool none = c.fill_undefined || c.fill_never;
                expected[b] = none ? '\0' : c.fill.empty() ? '\0' : (char)c.fill[b % esize];
            }
        }
        ASSERT_TRUE(fixture::writeProduct(s.product, ds)) << c.what;
        // The library reads the holes as the row says.
        std::string library = libraryStream(s.product);
        ASSERT_TRUE(library == expected) << c.what;
        CamProduct as_read = q;
        as_read.stream = library;

#if H5_VERSION_GE(1, 10, 5)
        // (Only the reading stage's progress lines are held back: the
        // failures below go to standard output too.)
        initGlobal();
        ::testing::internal::CaptureStdout();
        int read = read_fts_dataset(s.product.c_str());
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(read, 0) << c.what;
        ASSERT_NE(g_fts.data_CAM.chunked, nullptr) << c.what << ": the stream was not streamed";
        ::testing::internal::CaptureStderr();
        uint64_t need = 0;
        for (int32_t len : q.lengths) {
            need += (uint64_t)len;
        }
        for (const Reading &r : kReadings) {
            int ret = -1;
            std::string got = readImages(q, r.window, r.threads, &ret);
            EXPECT_EQ(ret, 0) << c.what << ", window " << r.window << ", threads " << r.threads;
            EXPECT_TRUE(got == library.substr(0, need))
                << c.what << ", window " << r.window << ", threads " << r.threads;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
        clearGlobal();
#endif

        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, fixture::dumpStdout(q)) << c.what;
        fixture::expectImages(as_read, s.out);
    }
}

#if H5_VERSION_GE(1, 10, 3)
namespace {

// `bytes` deflated in the zlib format, as the deflate filter stores them.
std::vector<uint8_t> zlibBytes(const std::string &bytes)
{
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(NULL, bytes.size()));
    struct libdeflate_compressor *deflater = libdeflate_alloc_compressor(6);
    EXPECT_NE(deflater, nullptr);
    if (deflater != NULL) {
        out.resize(
            libdeflate_zlib_compress(deflater, bytes.data(), bytes.size(), out.data(), out.size()));
        libdeflate_free_compressor(deflater);
    }
    EXPECT_GT(out.size(), 0u);
    return out;
}

} // namespace

// Stored bytes read as the library reads them, whatever the tool's own
// decoder would make of them: a deflate stream that inflates to more than
// a chunk's bytes (which the tool cannot take) is read by the library,
// which gives the first of them; a partial last chunk stored unfiltered
// whose bytes happen to be a deflate stream of a whole chunk (which the
// tool could inflate) is taken as stored.  Status 0 and the bytes of the
// library's read of the whole stream.
TEST(ChunkedStream, StoredBytesReadAsTheLibraryReadsThem)
{
    struct Case {
        const char *what;
        bool raw_edge;
    };
    const Case cases[] = {
        {"a chunk inflating to more than a chunk's bytes", false},
        {"a partial last chunk stored unfiltered, its bytes a deflate stream", true},
    };
    const hsize_t chunk = 4096;
    for (const Case &c : cases) {
        Workspace s;
        CamProduct p = fixture::makeCam(mixedLengths(), 12);
        p.stream_chunk = chunk;
        p.filters.deflate = 1;
        const size_t last = (p.stream.size() - 1) / chunk * chunk;
        ASSERT_NE(p.stream.size() % chunk, 0u) << "the last chunk must be partial";
        std::vector<DatasetSpec> ds = fixture::camDatasets(p);
        if (c.raw_edge) {
            std::vector<uint8_t> z = zlibBytes(std::string(chunk, 'q'));
            ASSERT_LE(last + z.size(), p.stream.size());
            p.stream.replace(last, z.size(), std::string(z.begin(), z.end()));
            ds = fixture::camDatasets(p);
            ds[1].raw_edge = true;
        } else {
            ds[1].stored.push_back(
                {3, zlibBytes(p.stream.substr(3 * chunk, chunk) + std::string(512, 'z'))});
        }
        ASSERT_TRUE(fixture::writeProduct(s.product, ds)) << c.what;
        ASSERT_TRUE(libraryStream(s.product) == p.stream) << c.what;

        Result r = runner::run({s.product, s.out});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, fixture::dumpStdout(p)) << c.what;
        fixture::expectImages(p, s.out);
    }
}
#endif
