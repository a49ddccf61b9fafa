// Test fixtures: small products written with the HDF5 C API, and temporary
// directories to hold them.
#ifndef FTS_TEST_FIXTURE_H
#define FTS_TEST_FIXTURE_H

#include <hdf5.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// Filters applied to a dataset; any filter makes the layout chunked.
struct Filters {
    bool shuffle = false;
    bool fletcher32 = false;
    int deflate = -1;         // level 0..9, or -1 for none
    bool szip = false;        // entropy coding, 8 pixels per block
    bool nbit = false;        // n-bit packing at the type's full precision
    bool scaleoffset = false; // integer scale-offset, lossless
    H5Z_filter_t custom = 0;  // a filter registered by the caller (no client values), last

    bool any() const
    {
        return shuffle || fletcher32 || deflate >= 0 || szip || nbit || scaleoffset || custom != 0;
    }
};

// One dataset to write.  `bytes` holds the elements exactly as the file type
// `type` lays them out (it is written with `type` as the memory type too).
// An empty `dims` gives a scalar dataspace.
struct DatasetSpec {
    std::string path;
    hid_t type = H5T_STD_U8LE;
    std::vector<hsize_t> dims;
    std::vector<uint8_t> bytes;
    Filters filters;
    bool write = true;           // false: create the dataset and leave its storage unallocated
    bool fill_never = false;     // fill time "never"
    bool fill_undefined = false; // no fill value at all (H5Pset_fill_value with none)
    bool compact = false;        // compact layout: the bytes live in the object header
    bool null_space = false;     // a null dataspace (no elements at all); `dims` is ignored
    std::vector<uint8_t> fill;   // one element's bytes as the fill value, or empty for the default
    hsize_t chunk = 0;           // elements per chunk along the last dimension, which makes the
                                 // layout chunked with or without filters; 0: the extent, at
                                 // most 4096 (at least 8), where filters make it chunked
    std::vector<hsize_t> holes;  // one dimension, `chunk` set: chunks (by index) never written,
                                 // the others written run by run
    bool raw_edge = false;       // a partial last chunk stored without the filters
                                 // (H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS, HDF5 1.10 on)
    // One dimension, `chunk` set: chunks (by index) written last as exactly
    // these stored bytes, every filter applied (H5Dwrite_chunk, HDF5 1.10.3
    // on), also where `write` is false.
    std::vector<std::pair<hsize_t, std::vector<uint8_t>>> stored;
};

// How the file around the datasets is written.
struct FileSpec {
    hsize_t userblock = 0;      // 0, or a power of two from 512
    bool latest_format = false; // version 3 superblock, version 2 object headers
};

// The writers below report what went wrong as a failure of the calling test
// and return false, so that a test can stop at once (ASSERT_TRUE) instead of
// going on against a file that was never made.  Products hold no time
// stamps: the same datasets always give the same bytes.

// Write a product holding exactly `datasets` (groups are created as needed).
[[nodiscard]] bool writeProduct(const std::string &file, const std::vector<DatasetSpec> &datasets,
                                const FileSpec &spec = FileSpec());

// Add to the existing product `file` a one-dimensional dataset at `path`
// whose elements are variable-length, one per record.
enum class Vlen {
    Bytes,            // sequences of bytes
    String,           // strings
    StringInCompound, // compounds of one string member
};
[[nodiscard]] bool addVlenDataset(const std::string &file, const std::string &path,
                                  const std::vector<std::string> &records, Vlen kind);

// Flip one byte of the first occurrence of `marker` in the file at `path`.
[[nodiscard]] bool corrupt(const std::string &path, const std::string &marker);

// Byte images of element arrays.
std::vector<uint8_t> i32le(const std::vector<int32_t> &values);
std::vector<uint8_t> i32be(const std::vector<int32_t> &values);
std::vector<uint8_t> text(const std::string &s);

// The four datasets of a CAM product: N, lengths, 16-byte time records and
// the image stream, each one-dimensional and stored the conforming way.
struct CamProduct {
    std::vector<int32_t> numPoints;
    std::vector<int32_t> lengths;
    std::string times; // 16 bytes per record
    std::string stream;
    Filters filters;          // applied to every dataset
    hsize_t stream_chunk = 0; // elements per chunk of the stream (DatasetSpec::chunk)
};
std::vector<DatasetSpec> camDatasets(const CamProduct &p);

// Write `p` to `path` with its file times long ago, so that a rewrite
// during a run shows even where file times are coarse; and such a
// rewrite: its first byte written again as 'X' (its size kept, its
// modification time now).
[[nodiscard]] bool writeOldProduct(const std::string &path, const CamProduct &p);
[[nodiscard]] bool rewriteInPlace(const std::string &path);

// A CAM product of `n` points with distinct stems "T0000000000000000" style
// and pseudo-random images of the given lengths.
CamProduct makeCam(const std::vector<int32_t> &lengths, uint32_t seed = 1);

// The progress lines of a reading stage that opened the first `count`
// datasets (all four by default).
std::string openedLines(int count = 4);

// Whether `line` (without its newline) is the one a run writes to say what
// confinement took effect: "[CONFINEMENT] " and "Landlock ABI <n>" or
// "no Landlock (<why>)", then "; system-call filter " and "loaded" or
// "not loaded (<why>)".
bool isConfinementLine(const std::string &line);

// What a successful run prints for `p`: the four progress lines of the
// reading stage, then two lines per point.
std::string dumpStdout(const CamProduct &p);

// The two progress lines of each of the first `count` points of `p` (the
// stem shown is the time record up to its first NUL).
std::string pointLines(const CamProduct &p, size_t count);

// The name of the file of point `i` of `p`: its stem and ".jpg".
std::string imageName(const CamProduct &p, size_t i);

// The image of point `i` of `p`: its bytes of the stream.
std::string image(const CamProduct &p, size_t i);

// The tool's lines on standard error after a run failed: `inner` (from the
// innermost cause outward), then the driver's two closing lines.
std::vector<std::string> failureLines(std::vector<std::string> inner, const std::string &product);

// The same after the reading stage failed: `inner`, the stage's own line,
// then the driver's two.
std::vector<std::string> readFailureLines(std::vector<std::string> inner,
                                          const std::string &product);

// `lines` as one text, each ended by a newline: what standard error holds
// when the library printed nothing of its own.
std::string joinLines(const std::vector<std::string> &lines);

// The HDF5 identifiers the application holds open in this process (file
// objects: files, groups, datasets, attributes; and datatypes, dataspaces,
// property lists), as one line to compare before and after an operation:
// any handle it forgets to release shows as a difference.
std::string openIdentifiers();

// The number of file descriptors open in this process.
int openDescriptors();

// Every image of `p` lies in `dir` under its stem, holding exactly its bytes
// of the stream, and nothing else is there.  `extra` names further entries
// expected in `dir`.
void expectImages(const CamProduct &p, const std::string &dir, std::vector<std::string> extra = {});

// A fresh directory below `base`, by default $TMPDIR (or /tmp), that is
// removed, with all it holds, when the object goes.
class TempDir {
  public:
    TempDir();
    explicit TempDir(const std::string &base);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const
    {
        return path_;
    }
    std::string operator/(const std::string &name) const
    {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// A product in `tmp` and an empty output directory beside it.
struct Workspace {
    TempDir tmp;
    std::string product = tmp / "VORNEDFTS.h5";
    std::string out = tmp / "out";
    Workspace();
};

// Set an environment variable for the life of the object (the tool runs
// inherit it), then put back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != NULL;
        old_ = had_ ? old : "";
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    bool had_;
    std::string old_;
};

// Whether this HDF5 library can write datasets with `filter`.
bool canEncode(H5Z_filter_t filter);

// HDF5 1.14.5 and 1.14.6 cannot read back scale-offset data whose bytes
// span 0 to 255: the filter fails on read (a regression of the library;
// 1.10, 1.12 and 2.x read such data).  It is taken to hold from 1.14.4 on,
// the release that reworked the filter's bounds checks, so that a release
// that behaves otherwise shows up as a failing test either way.
bool cannotReadFullRangeScaleOffset();

// The state letter of process `pid` in /proc ("Z": a zombie, "t": stopped
// by its tracer), empty if it is gone.
std::string stateOf(pid_t pid);
// Whether process `pid` is still running (neither gone nor a zombie; a
// zombie has closed all its descriptors, its locks gone with them).
bool alive(pid_t pid);
// The first child of process `pid`, -1 if it has none.
pid_t childOf(pid_t pid);
// Whether the main thread of process `pid` is in a write(2) to descriptor
// `fd` (blocked there, as a write to a full pipe).
bool inWriteTo(pid_t pid, int fd);
// Wait up to a minute for `pred` to hold; whether it did.
bool awaitTrue(const std::function<bool()> &pred);

// File helpers.
std::string readFile(const std::string &path);
[[nodiscard]] bool writeFile(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);
// Names of the entries of a directory, sorted; empty if it cannot be read.
std::vector<std::string> listDir(const std::string &path);

} // namespace fixture

#endif
