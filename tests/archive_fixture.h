// Products and folders for the tests of fts_cam_dump_all's units.
#ifndef FTS_CAM_DUMP_TESTS_ARCHIVE_FIXTURE_H
#define FTS_CAM_DUMP_TESTS_ARCHIVE_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace archive_fixture {

// The image lengths of writeCam's product: 40 to 70 bytes.
std::vector<int32_t> camLengths(size_t n, uint32_t seed);

// A product of `n` points, stems unique by `seed`: images of 40 to 70 bytes.
bool writeCam(const std::string &path, size_t n, uint32_t seed);

// Make the folder `path` and those on the way to it.
bool makeDirs(const std::string &path);

} // namespace archive_fixture

#endif
