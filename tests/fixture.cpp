/*
 * Builds small HDF5 product files from in-memory descriptions and gives tests the helpers to
 * predict, run and check a dump of them. makeCam produces the raw data, camDatasets turns it into
 * dataset descriptions, and writeProduct writes those one after another through writeDataset. The
 * same CamProduct then yields the expected output lines, image names and image bytes, so product
 * and expectation share one source. HDF5 and file errors mostly pass through gtest expectations
 * and a returned bool rather than exceptions. The rest handles temporary directories, watches
 * other processes through /proc and counts open handles.
 */
#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fixture {

namespace {

// Fail the current test and return false when a library call went wrong:
// a negative status or identifier.
bool ok(int64_t status, const char *what)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
    // void. The int64_t parameter holds both a herr_t status and a hid_t identifier, and callers
    // chain calls with && to stop at the first failure.
    EXPECT_GE(status, 0) << what;
    return status >= 0;
}

// Set chunking and filters on a dataset creation property list.
bool applyFilters(hid_t dcpl, const DatasetSpec &d)
{
    // HDF5 runs filters in the order they are set here: shuffle comes before the compressors, and
    // fletcher32 after them, so its checksum covers the compressed bytes. Reordering these blocks
    // changes the stored bytes.
    bool good = true;
    std::vector<hsize_t> chunk(d.dims.size());
    for (size_t i = 0; i < d.dims.size(); i++) {
        // A zero extent still gets a chunk of 1, since HDF5 refuses a chunk dimension of zero.
        // With no explicit chunk, a last extent of 10000 gives 4096 and one of 3 gives 8.
        chunk[i] = std::max<hsize_t>(1, std::min<hsize_t>(d.dims[i], 4096));
    }
    // The extents are unlimited, so a chunk may outgrow a tiny dataset; the
    // SZIP coder needs at least one block of 8 elements per chunk.
    if (!chunk.empty()) {
        chunk.back() = d.chunk != 0 ? d.chunk : std::max<hsize_t>(chunk.back(), 8);
    }
    good &= ok(H5Pset_chunk(dcpl, (int)chunk.size(), chunk.data()), "H5Pset_chunk");
    const Filters &f = d.filters;
    if (f.shuffle) {
        good &= ok(H5Pset_shuffle(dcpl), "H5Pset_shuffle");
    }
    if (f.nbit) {
        good &= ok(H5Pset_nbit(dcpl), "H5Pset_nbit");
    }
    if (f.scaleoffset) {
        good &= ok(H5Pset_scaleoffset(dcpl, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT),
                   "H5Pset_scaleoffset");
    }
    if (f.deflate >= 0) {
        good &= ok(H5Pset_deflate(dcpl, (unsigned)f.deflate), "H5Pset_deflate");
    }
    if (f.szip) {
        good &= ok(H5Pset_szip(dcpl, H5_SZIP_NN_OPTION_MASK, 8), "H5Pset_szip");
    }
    if (f.fletcher32) {
        good &= ok(H5Pset_fletcher32(dcpl), "H5Pset_fletcher32");
    }
    if (f.custom != 0) {
        // Mandatory means that a write fails if the filter fails, instead of quietly storing the
        // chunk without it.
        good &= ok(H5Pset_filter(dcpl, f.custom, H5Z_FLAG_MANDATORY, 0, NULL), "H5Pset_filter");
    }
    if (d.raw_edge) {
#if H5_VERSION_GE(1, 10, 0)
        good &=
            ok(H5Pset_chunk_opts(dcpl, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS), "H5Pset_chunk_opts");
#else
        ADD_FAILURE() << d.path << ": this HDF5 library cannot leave edge chunks unfiltered";
        good = false;
#endif
    }
    return good;
}

// Write the elements of the one-dimensional dataset `dset` (chunks of
// `d.chunk` elements) but those of the chunks `d.holes`, each run of chunks
// between them in one write.
bool writeAroundHoles(hid_t dset, hid_t space, const DatasetSpec &d)
{
    // Walks the extent in whole chunks, so `start` is a multiple of d.chunk at the top of each
    // turn. With 10 elements, chunks of 4 and hole 1, it writes elements 0 to 3, skips 4 to 7,
    // then writes 8 and 9.
    bool good = true;
    size_t esize = H5Tget_size(d.type);
    hsize_t n = d.dims.empty() ? 0 : d.dims[0];
    hsize_t start = 0;
    hsize_t end;
    hsize_t count;
    hid_t mem;

    EXPECT_TRUE(d.dims.size() == 1 && d.chunk != 0)
        << d.path << ": holes need chunks of one dimension";
    if (d.dims.size() != 1 || d.chunk == 0) {
        return false;
    }
    while (good && start < n) {
        if (std::find(d.holes.begin(), d.holes.end(), start / d.chunk) != d.holes.end()) {
            start += d.chunk;
            continue;
        }
        end = start;
        while (end < n &&
               std::find(d.holes.begin(), d.holes.end(), end / d.chunk) == d.holes.end()) {
            end += d.chunk;
        }
        // Stepping by whole chunks can overshoot the extent: in the example above `end` reaches 12
        // and is cut to 10. Without this the selection would leave the dataspace and the read
        // would run past d.bytes.
        end = std::min(end, n);
        count = end - start;
        mem = H5Screate_simple(1, &count, NULL);
        // The memory space covers just this run, while the selection in `space` places it in the
        // file. The source pointer moves by start * esize to match. Each turn replaces the
        // previous selection.
        good &= ok(mem, "H5Screate_simple") &&
                ok(H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, NULL, &count, NULL),
                   "H5Sselect_hyperslab") &&
                ok(H5Dwrite(dset, d.type, mem, space, H5P_DEFAULT, d.bytes.data() + start * esize),
                   "H5Dwrite");
        if (mem >= 0) {
            H5Sclose(mem);
        }
        start = end;
    }
    return good;
}

// Create every group on the way to the object at `path` that does not exist
// yet, without time stamps.
bool createParents(hid_t file, const std::string &path)
{
    // Goes from the outermost group inward, because H5Lexists needs the parents of the link it is
    // asked about to exist. The search starts after the leading slash, and the last component is
    // left alone: "/CAM/data_CAM" creates only "/CAM".
    bool good = true;
    hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
    good &= ok(gcpl, "H5Pcreate") && ok(H5Pset_obj_track_times(gcpl, 0), "H5Pset_obj_track_times");
    for (size_t slash = path.find('/', 1); good && slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string group = path.substr(0, slash);
        htri_t there = H5Lexists(file, group.c_str(), H5P_DEFAULT);
        good &= ok(there, group.c_str());
        if (good && there == 0) {
            hid_t gid = H5Gcreate2(file, group.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
            good &= ok(gid, group.c_str()) && ok(H5Gclose(gid), "H5Gclose");
        }
    }
    if (gcpl >= 0) {
        H5Pclose(gcpl);
    }
    return good;
}

// Creates one dataset, with its parent groups, and writes its elements and then its stored chunks.
// Each step runs only while `good` holds, but the handles opened so far are closed whatever
// happened. H5Dwrite has to come before the stored chunks, or it would overwrite them.
bool writeDataset(hid_t file, const DatasetSpec &d)
{
    bool good = true;
    hid_t space = -1, dcpl = -1, dset = -1;
    // Passed on only for a chunked dataset, since HDF5 does not allow unlimited extents with a
    // contiguous or compact layout.
    std::vector<hsize_t> maxdims(d.dims.size(), H5S_UNLIMITED);

    if (d.null_space) {
        space = H5Screate(H5S_NULL);
    } else if (d.dims.empty()) {
        space = H5Screate(H5S_SCALAR);
    } else {
        // Chunked datasets get unlimited extents so that zero extents work.
        space = H5Screate_simple((int)d.dims.size(), d.dims.data(),
                                 d.filters.any() || d.chunk != 0 ? maxdims.data() : NULL);
    }
    dcpl = H5Pcreate(H5P_DATASET_CREATE);
    good &= ok(space, d.path.c_str()) && ok(dcpl, "H5Pcreate") &&
            ok(H5Pset_obj_track_times(dcpl, 0), "H5Pset_obj_track_times");
    if (good && (d.filters.any() || d.chunk != 0)) {
        good &= applyFilters(dcpl, d);
    }
    if (good && d.compact) {
        good &= ok(H5Pset_layout(dcpl, H5D_COMPACT), "H5Pset_layout");
    }
    if (good && !d.fill.empty()) {
        // H5Pset_fill_value reads one whole element through the pointer, so a shorter `fill` must
        // be stopped before the call.
        EXPECT_EQ(d.fill.size(), H5Tget_size(d.type)) << d.path << ": fill value of another size";
        good &= d.fill.size() == H5Tget_size(d.type) &&
                ok(H5Pset_fill_value(dcpl, d.type, d.fill.data()), "H5Pset_fill_value");
    }
    if (good && d.fill_undefined) {
        // A NULL value marks the fill value as undefined. It is set after `fill`, so it wins if
        // both are given.
        good &= ok(H5Pset_fill_value(dcpl, d.type, NULL), "H5Pset_fill_value");
    }
    if (good && d.fill_never) {
        good &= ok(H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER), "H5Pset_fill_time");
    }
    good = good && createParents(file, d.path);
    if (good) {
        dset = H5Dcreate2(file, d.path.c_str(), d.type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        good &= ok(dset, d.path.c_str());
    }
    if (good && d.write) {
        // A scalar space counts as one element and a null space as none, so `bytes` must be empty
        // for the latter.
        hssize_t n = d.null_space ? 0 : H5Sget_simple_extent_npoints(space);
        size_t need = (size_t)n * H5Tget_size(d.type);
        // HDF5 takes the buffer's size on trust, so a mismatch must end here rather than read
        // beyond the vector.
        EXPECT_EQ(d.bytes.size(), need) << d.path << ": element bytes do not match the extents";
        good &= d.bytes.size() == need;
        if (good && need > 0 && !d.holes.empty()) {
            good &= writeAroundHoles(dset, space, d);
        } else if (good && need > 0) {
            good &= ok(H5Dwrite(dset, d.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.bytes.data()),
                       "H5Dwrite");
        }
    }
    // Chunks written as stored bytes, also into a dataset otherwise left
    // unwritten.
    for (size_t i = 0; good && i < d.stored.size(); i++) {
#if H5_VERSION_GE(1, 10, 3)
        // The offset is in elements, not chunks: index 2 with chunks of 8 gives 16. The filter
        // mask 0 in the call records that no filter was skipped, so `stored` must already hold the
        // filtered form.
        hsize_t offset[1] = {d.stored[i].first * d.chunk};
        good &= ok(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, offset, d.stored[i].second.size(),
                                  d.stored[i].second.data()),
                   "H5Dwrite_chunk");
#else
        ADD_FAILURE() << d.path << ": this HDF5 library cannot write a chunk's stored bytes";
        good = false;
#endif
    }
    if (dset >= 0) {
        good &= ok(H5Dclose(dset), "H5Dclose");
    }
    if (dcpl >= 0) {
        H5Pclose(dcpl);
    }
    if (space >= 0) {
        H5Sclose(space);
    }
    return good;
}

} // namespace

// Being available is not enough: an SZIP library may be built to decode only, so the encoder flag
// is checked too.
bool canEncode(H5Z_filter_t filter)
{
    unsigned int config = 0;
    return H5Zfilter_avail(filter) > 0 && H5Zget_filter_info(filter, &config) >= 0 &&
           (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
}

bool cannotReadFullRangeScaleOffset()
{
    // Asks the library the program runs with, not the headers it was compiled against. 1.14.3
    // gives false and 1.14.6 gives true; another major or minor version gives false.
    unsigned major = 0, minor = 0, release = 0;
    return H5get_libversion(&major, &minor, &release) >= 0 && major == 1 && minor == 14 &&
           release >= 4;
}

// Replaces a file already at `file`. The first dataset that fails ends the loop, but the file is
// still closed, so a false return can leave a partial product behind.
bool writeProduct(const std::string &file, const std::vector<DatasetSpec> &datasets,
                  const FileSpec &spec)
{
    bool good = true;
    hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    hid_t fid = -1;
    good &= ok(fcpl, "H5Pcreate") && ok(fapl, "H5Pcreate") &&
            ok(H5Pset_obj_track_times(fcpl, 0), "H5Pset_obj_track_times");
    if (good && spec.userblock != 0) {
        good &= ok(H5Pset_userblock(fcpl, spec.userblock), "H5Pset_userblock");
    }
    if (good && spec.latest_format) {
        good &= ok(H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST),
                   "H5Pset_libver_bounds");
    }
    if (good) {
        fid = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
        good &= ok(fid, file.c_str());
    }
    for (size_t i = 0; good && i < datasets.size(); i++) {
        good &= writeDataset(fid, datasets[i]);
    }
    if (fid >= 0) {
        // The close counts toward the result because HDF5 may write out cached data only now.
        good &= ok(H5Fclose(fid), "H5Fclose");
    }
    if (fapl >= 0) {
        H5Pclose(fapl);
    }
    if (fcpl >= 0) {
        H5Pclose(fcpl);
    }
    return good;
}

// Reopens a closed product for writing and adds one dataset. The element buffers hold pointers
// into `records` and copy nothing, so the strings must stay unchanged until H5Dwrite returns.
bool addVlenDataset(const std::string &file, const std::string &path,
                    const std::vector<std::string> &records, Vlen kind)
{
    bool good = true;
    hid_t fid = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (!ok(fid, file.c_str())) {
        return false;
    }
    hid_t type = -1;
    std::vector<hvl_t> seqs;
    std::vector<const char *> strs;
    const void *buf;
    if (kind == Vlen::Bytes) {
        type = H5Tvlen_create(H5T_STD_U8LE);
        for (const std::string &r : records) {
            seqs.push_back(hvl_t{r.size(), const_cast<char *>(r.data())});
        }
        // Taken only after the loop, since push_back may move the vector's storage.
        buf = seqs.data();
    } else {
        type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        for (const std::string &r : records) {
            // HDF5 reads these as C strings, so a record with a NUL inside is stored only up to
            // it. Vlen::Bytes carries an explicit length and keeps the whole record.
            strs.push_back(r.c_str());
        }
        buf = strs.data();
        if (kind == Vlen::StringInCompound) {
            hid_t str = type;
            // The compound's one member sits at offset 0 and is as wide as a pointer, so the array
            // of char pointers serves unchanged as an array of compounds. H5Tinsert keeps its own
            // copy of the member type, which is why `str` can be closed.
            type = H5Tcreate(H5T_COMPOUND, sizeof(const char *));
            good &= ok(H5Tinsert(type, "stem", 0, str), "H5Tinsert");
            H5Tclose(str);
        }
    }
    hsize_t dims[1] = {records.size()};
    hid_t space = H5Screate_simple(1, dims, NULL);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    good &= ok(type, "datatype") && ok(space, "H5Screate_simple") && ok(dcpl, "H5Pcreate") &&
            ok(H5Pset_obj_track_times(dcpl, 0), "H5Pset_obj_track_times") &&
            createParents(fid, path);
    if (good) {
        hid_t dset = H5Dcreate2(fid, path.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        good &= ok(dset, path.c_str()) &&
                ok(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf), "H5Dwrite");
        if (dset >= 0) {
            good &= ok(H5Dclose(dset), "H5Dclose");
        }
    }
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Tclose(type);
    good &= ok(H5Fclose(fid), "H5Fclose");
    return good;
}

// Only the first byte of the marker changes, and the file keeps its size. An unreadable file reads
// as empty and so is reported as a missing marker.
bool corrupt(const std::string &path, const std::string &marker)
{
    std::string bytes = readFile(path);
    size_t at = bytes.find(marker);
    EXPECT_NE(at, std::string::npos) << marker << " not found in " << path;
    if (at == std::string::npos) {
        return false;
    }
    // XOR with a nonzero mask cannot leave the byte as it was: 0x41 becomes 0x14.
    bytes[at] ^= 0x55;
    return writeFile(path, bytes);
}

// Least significant byte first, whatever the host's byte order: 1 gives 01 00 00 00. The cast to
// unsigned makes the shifts well defined for negative values, and -1 gives four FF bytes.
std::vector<uint8_t> i32le(const std::vector<int32_t> &values)
{
    std::vector<uint8_t> out;
    for (int32_t v : values) {
        uint32_t u = (uint32_t)v;
        for (int b = 0; b < 4; b++) {
            out.push_back((uint8_t)(u >> (8 * b)));
        }
    }
    return out;
}

// The same with the most significant byte first: 1 gives 00 00 00 01.
std::vector<uint8_t> i32be(const std::vector<int32_t> &values)
{
    std::vector<uint8_t> out;
    for (int32_t v : values) {
        uint32_t u = (uint32_t)v;
        for (int b = 3; b >= 0; b--) {
            out.push_back((uint8_t)(u >> (8 * b)));
        }
    }
    return out;
}

// Copies by length, so NUL bytes inside `s` are kept.
std::vector<uint8_t> text(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The times are set after writeProduct has closed the file, because a later write would bring the
// modification time back to now.
bool writeOldProduct(const std::string &path, const CamProduct &p)
{
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    return writeProduct(path, camDatasets(p)) && utimensat(AT_FDCWD, path.c_str(), old, 0) == 0;
}

// Opens without O_TRUNC or O_CREAT, so the file stays the same inode and a missing one is an error
// rather than a new file.
bool rewriteInPlace(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool done = fd >= 0 && pwrite(fd, "X", 1, 0) == 1;
    if (fd >= 0 && close(fd) != 0) {
        done = false;
    }
    return done;
}

// Each extent comes from the vector or string that supplies the bytes, so writeDataset's size
// check holds even when the parts of `p` disagree with each other, such as numPoints and the
// number of lengths. The order matches the paths in openedLines.
std::vector<DatasetSpec> camDatasets(const CamProduct &p)
{
    std::vector<DatasetSpec> v(4);
    v[0].path = "/exposureAttribute/numPoints";
    v[0].type = H5T_STD_I32LE;
    v[0].dims.assign(1, p.numPoints.size());
    v[0].bytes = i32le(p.numPoints);
    v[1].path = "/CAM/data_CAM";
    v[1].type = H5T_STD_U8LE;
    v[1].dims.assign(1, p.stream.size());
    v[1].bytes = text(p.stream);
    v[2].path = "/CAM/fileSize_CAM";
    v[2].type = H5T_STD_I32LE;
    v[2].dims.assign(1, p.lengths.size());
    v[2].bytes = i32le(p.lengths);
    v[3].path = "/CAM/time_CAM";
    v[3].type = H5T_STD_U8LE;
    v[3].dims.assign(1, p.times.size());
    v[3].bytes = text(p.times);
    for (DatasetSpec &d : v) {
        d.filters = p.filters;
    }
    // Set on the stream alone; 0 leaves its chunking to the filters.
    v[1].chunk = p.stream_chunk;
    return v;
}

// The result depends only on the arguments. Each stem is "T" and 15 digits of i + 1000 * seed, so
// point 2 of seed 1 is T000000000001002. Products of neighbouring seeds share no stem as long as
// they have at most 1000 points.
CamProduct makeCam(const std::vector<int32_t> &lengths, uint32_t seed)
{
    CamProduct p;
    uint32_t x = seed * 2654435761u + 1;
    char stem[17];
    p.numPoints.assign(1, (int32_t)lengths.size());
    p.lengths = lengths;
    for (size_t i = 0; i < lengths.size(); i++) {
        snprintf(stem, sizeof(stem), "T%015zu", i + 1000 * (size_t)seed);
        // Exactly 16 bytes, without the NUL that snprintf adds: the records lie back to back.
        p.times.append(stem, 16);
        for (int32_t b = 0; b < lengths[i]; b++) {
            x = x * 1664525u + 1013904223u;
            // The generator wraps modulo 2^32, and the low bits of such a sequence repeat quickly,
            // so the top byte is used. `x` runs on from one image to the next, so equal lengths do
            // not give equal images.
            p.stream.push_back((char)(x >> 24));
        }
    }
    return p;
}

// A count above 4 gives the four lines there are, and 0 gives an empty string.
std::string openedLines(int count)
{
    static const char *const paths[] = {"/exposureAttribute/numPoints", "/CAM/data_CAM",
                                        "/CAM/fileSize_CAM", "/CAM/time_CAM"};
    std::string s;
    for (int i = 0; i < count && i < 4; i++) {
        s += std::string("dataset \"") + paths[i] + "\" was opened.\n";
    }
    return s;
}

std::string dumpStdout(const CamProduct &p)
{
    return openedLines() + pointLines(p, p.lengths.size());
}

namespace {

// The stem of point `i`: its time record up to the first NUL.
std::string stem(const CamProduct &p, size_t i)
{
    // A record without a NUL is used whole, since find then returns npos. Point `i` must lie
    // within p.times, or substr throws when the offset is past the end.
    std::string record = p.times.substr(16 * i, 16);
    return record.substr(0, record.find('\0'));
}

} // namespace

std::string pointLines(const CamProduct &p, size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; i++) {
        s += "iPoints : " + std::to_string(i) + "\n  " + stem(p, i) + "\n";
    }
    return s;
}

std::string imageName(const CamProduct &p, size_t i)
{
    return stem(p, i) + ".jpg";
}

// The stream has no index, so the offset is the sum of the lengths before `i`: lengths 40, 50 and
// 60 put image 2 at byte 90.
std::string image(const CamProduct &p, size_t i)
{
    size_t off = 0;
    for (size_t k = 0; k < i; k++) {
        off += (size_t)p.lengths[k];
    }
    return p.stream.substr(off, (size_t)p.lengths[i]);
}

// `inner` is a copy, so the caller's list stays as it was. The order of the lines matters, as they
// run from the cause outward.
std::vector<std::string> failureLines(std::vector<std::string> inner, const std::string &product)
{
    inner.push_back("[ERROR] mainProc_FTS() failed.");
    inner.push_back("   file : \"" + product + "\"");
    return inner;
}

std::vector<std::string> readFailureLines(std::vector<std::string> inner,
                                          const std::string &product)
{
    inner.push_back("[ERROR] read_fts_dataset() failure.");
    return failureLines(inner, product);
}

std::string joinLines(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines) {
        s += l + "\n";
    }
    return s;
}

namespace {

// How many identifiers of one kind the application holds open.  The library
// numbers the identifiers of each kind in turn, the kind in the top 8 bits
// (of 64 since HDF5 1.10, of 32 before), so every one still open lies below
// `fresh`, one just made of that kind, which is released here.
long heldBelow(hid_t fresh, herr_t (*release)(hid_t))
{
    // Splits an identifier into kind and serial number: with a 64-bit hid_t the low 56 bits are
    // the serial. Clearing them gives the kind's serial 0, where the scan starts.
    const hid_t serial_bits = ((hid_t)1 << (sizeof(hid_t) * 8 - 8)) - 1;
    long n = 0;
    // Stops before `fresh`, so the probe is not counted. The scan gets longer with each identifier
    // of the kind made so far, not just with those still open.
    for (hid_t id = fresh & ~serial_bits; id < fresh; id++) {
        n += H5Iis_valid(id) > 0 ? 1 : 0;
    }
    release(fresh);
    return n;
}

} // namespace

std::string openIdentifiers()
{
    // The first H5F_OBJ_ALL stands for every open file, the second for every kind of object in
    // them. The other kinds belong to no file, so each is counted with a probe of its own.
    return "file objects " + std::to_string(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)) +
           ", datatypes " + std::to_string(heldBelow(H5Tcopy(H5T_NATIVE_INT), H5Tclose)) +
           ", dataspaces " + std::to_string(heldBelow(H5Screate(H5S_SCALAR), H5Sclose)) +
           ", property lists " + std::to_string(heldBelow(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose));
}

int openDescriptors()
{
    // The listing's own descriptor is open while it reads the directory, hence the one taken off.
    // If /proc cannot be read the result is -1.
    return (int)listDir("/proc/self/fd").size() - 1; // less the one that lists them
}

// A missing image reads as empty and so differs from its expected bytes; if the image is itself
// empty, the directory listing still shows the gap. File names use all 16 bytes of the record, so
// the records must hold no NUL here.
void expectImages(const CamProduct &p, const std::string &dir, std::vector<std::string> extra)
{
    std::vector<std::string> want = extra;
    size_t off = 0;
    for (size_t i = 0; i < p.lengths.size(); i++) {
        std::string stem = p.times.substr(16 * i, 16);
        want.push_back(stem + ".jpg");
        EXPECT_EQ(readFile(dir + "/" + stem + ".jpg"), p.stream.substr(off, (size_t)p.lengths[i]))
            << stem;
        off += (size_t)p.lengths[i];
    }
    // listDir returns sorted names, so the expected ones must be sorted as well. Comparing whole
    // lists also catches leftover files.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(dir), want);
}

// An empty TMPDIR counts as unset, as it would otherwise put the directory at the file system's
// root.
TempDir::TempDir()
    : TempDir(getenv("TMPDIR") != NULL && *getenv("TMPDIR") != '\0' ? getenv("TMPDIR") : "/tmp")
{
}

TempDir::TempDir(const std::string &base)
{
    std::string templ = base + "/fts_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
    // terminating NUL.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == NULL) {
        ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // Restore write permission first so that a read-only subdirectory goes too.
    std::string cmd = "chmod -R u+w '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    // The status is that of rm alone: the semicolon drops chmod's, and a directory that is already
    // gone is no error.
    if (system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "could not remove " << path_;
    }
}

// Only `out` is created; `product` is just a path until a test writes there. `tmp` is declared
// first because the other two members are built from it.
Workspace::Workspace()
{
    EXPECT_EQ(mkdir(out.c_str(), 0755), 0);
}

// The line starts like "123 (tool) S", and the third field is the state. Fields are split at white
// space, so the program's name must not contain a space.
std::string stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    stat >> pid_field >> comm >> state;
    return state;
}

bool alive(pid_t pid)
{
    std::string state = stateOf(pid);
    return !state.empty() && state != "Z";
}

// Reads the children of the main thread only. If the file is missing or empty the extraction stops
// before it stores anything, and `child` stays -1.
pid_t childOf(pid_t pid)
{
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    pid_t child = -1;
    list >> child;
    return child;
}

// The kernel shows the call number in decimal and the arguments in hexadecimal, so descriptor 1 is
// compared as "0x1". A process that is not blocked shows "running" instead, which matches no
// number.
bool inWriteTo(pid_t pid, int fd)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr, first;
    f >> nr >> first;
    char want[32];
    snprintf(want, sizeof(want), "0x%x", (unsigned)fd);
    return nr == std::to_string(SYS_write) && first == want;
}

// Tests before it sleeps, so a condition that already holds costs no wait. The time `pred` takes
// comes on top of the 60000 sleeps of a millisecond, and `pred` must bear being called many times.
bool awaitTrue(const std::function<bool()> &pred)
{
    for (int ms = 0; ms < 60000; ms++) {
        if (pred()) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// A file that cannot be opened gives an empty string, the same as an empty file; use exists to
// tell them apart.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    // Closed before the state is checked, because buffered bytes may reach the file only here and
    // a full disk would otherwise go unnoticed.
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    return out.good();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == NULL) {
        return names;
    }
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(dir);
    // readdir gives no particular order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Cuts the line at the first separator and checks each half on its own. rfind(x, 0) == 0 is a test
// for a prefix.
bool isConfinementLine(const std::string &line)
{
    const std::string head = "[CONFINEMENT] ";
    const std::string between = "; system-call filter ";
    const std::string abi = "Landlock ABI ";
    size_t sep = line.find(between);
    if (line.rfind(head, 0) != 0 || sep == std::string::npos || sep < head.size()) {
        return false;
    }
    std::string landlock = line.substr(head.size(), sep - head.size());
    std::string filter = line.substr(sep + between.size());
    auto explained = [](const std::string &text, const std::string &start) {
        // Asks for at least one character between the parentheses: "no Landlock ()" fails and "no
        // Landlock (x)" passes.
        return text.size() > start.size() + 1 && text.rfind(start, 0) == 0 && text.back() == ')';
    };
    // The version must be digits up to the end with no leading zero, so "Landlock ABI 4" passes
    // while "Landlock ABI 0" and "Landlock ABI 04" do not. The size test comes first so that there
    // is a digit to look at.
    bool landlock_ok = explained(landlock, "no Landlock (") ||
                       (landlock.size() > abi.size() && landlock.rfind(abi, 0) == 0 &&
                        landlock[abi.size()] != '0' &&
                        landlock.find_first_not_of("0123456789", abi.size()) == std::string::npos);
    return landlock_ok && (filter == "loaded" || explained(filter, "not loaded ("));
}

} // namespace fixture
