// Shared pieces of the fuzz targets: a private scratch directory, and an
// independent model of what the dump stage must leave in the output
// directory for given store contents.
#ifndef FTS_FUZZ_SUPPORT_H
#define FTS_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fuzzsupport {

// The scratch area of one fuzzing process: `root` holds the output
// directory `out` and, for whole products, the product file; nothing else
// may ever appear in it.
struct Sandbox {
    std::string root;
    std::string out;
};

// Create the scratch area below $FTS_FUZZ_TMP, /dev/shm or /tmp (in that
// order of preference); it is removed when the process exits normally.
// Aborts when it cannot be created.
const Sandbox &sandbox();

// One buffer of the store as the dump stage sees it.
struct Buffer {
    const uint8_t *data;
    size_t size;
};

// What the dump stage must produce: its result and the files of the output
// directory by name, with their bytes.
struct Expected {
    int ret = 0;
    std::map<std::string, std::string> files;
};

// Derive the expected outcome from the four buffers, from the product's
// rules alone (not from the tool's code).
Expected expectDump(Buffer numPoints, Buffer fileSize, Buffer times, Buffer stream);

// Abort with a report unless the dump returned `ret` as expected, the output
// directory holds exactly the expected files with their bytes, and the
// scratch root holds nothing but `allowed` besides the output directory.
void checkDump(const Expected &want, int ret, const std::vector<std::string> &allowed);

// Abort with a report unless the dump returned 0 or failed as the dump
// does (its files unknown: a stream the library cannot read whole), left
// only regular files in the output directory, and nothing but `allowed`
// beside it.
void checkDumpLoosely(int ret, const std::vector<std::string> &allowed);

// Remove every entry of the output directory (it holds plain files only).
void emptyOutDir();

// Names in a directory, sorted; aborts when it cannot be read.
std::vector<std::string> listDir(const std::string &path);

// Print the reason and abort, so that libFuzzer keeps the input.
[[noreturn]] void fail(const std::string &why);

} // namespace fuzzsupport

#endif
