// Write the inputs kept in tests/data again, from the fixture's products
// and the bytes changed in them (kept_inputs.cpp):
//
//   fts_make_test_data DIR
//
// With the HDF5 library they were made with (1.10.8), the files are the
// kept ones byte for byte; KeptInputs.AreRemadeByteForByte checks that.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kept_inputs.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    int failures = 0;
    for (const kept::Input &input : kept::inputs()) {
        std::string path = std::string(argv[1]) + "/" + input.name;
        if (kept::make(input, path)) {
            printf("%s\n", path.c_str());
        } else {
            fprintf(stderr, "%s: not written\n", path.c_str());
            failures++;
        }
    }
    return failures == 0 ? 0 : 1;
}
