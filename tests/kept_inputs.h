// How each input kept in tests/data was made: a product of the fixture's
// writer with a few bytes changed.  tests/data/README.md says the same in
// prose; fts_make_test_data writes the inputs again.
#ifndef FTS_TEST_KEPT_INPUTS_H
#define FTS_TEST_KEPT_INPUTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "fixture.h"

namespace kept {

// Bytes at `offset` of the fixture's product, `was`, replaced by `now`.
struct ByteEdit {
    size_t offset;
    std::string was;
    std::string now;
};

// One kept input: its file name in tests/data, the fixture product it was
// made from, and the bytes changed in it.
struct Input {
    std::string name;
    std::vector<fixture::DatasetSpec> datasets;
    fixture::FileSpec file;
    std::vector<ByteEdit> edits;
};

// Every input of tests/data.
std::vector<Input> inputs();

// Write `input` to `path`: the fixture's product, then the edits, each
// after checking that the product holds the bytes it replaces (the HDF5
// library that wrote it lays out products as the one the inputs were made
// with, 1.10.8).  Fails the calling test and returns false otherwise.
[[nodiscard]] bool make(const Input &input, const std::string &path);

} // namespace kept

#endif
