/*
 * Makes small synthetic products whose lengths, stems and image bytes depend only on `n` and
 * `seed`, so a test can recompute with camLengths what writeCam stored.
 */
#include "archive_fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "fixture.h"

namespace archive_fixture {

std::vector<int32_t> camLengths(size_t n, uint32_t seed)
{
    std::vector<int32_t> lengths;
    for (size_t i = 0; i < n; i++) {
        lengths.push_back(40 + (int32_t)((i * 7 + seed) % 31));
    }
    return lengths;
}

bool writeCam(const std::string &path, size_t n, uint32_t seed)
{
    return fixture::writeProduct(path,
                                 fixture::camDatasets(fixture::makeCam(camLengths(n, seed), seed)));
}

bool makeDirs(const std::string &path)
{
    // Starting at 1 skips a leading slash; "a/b" makes "a", then "a/b".
    for (size_t i = 1; i <= path.size(); i++) {
        if ((i == path.size() || path[i] == '/') && mkdir(path.substr(0, i).c_str(), 0755) != 0 &&
            errno != EEXIST) {
            return false;
        }
    }
    return true;
}

} // namespace archive_fixture
