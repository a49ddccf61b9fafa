// The inputs kept in tests/data are what their recipes make of the fixture's
// products (kept_inputs.cpp, tests/data/README.md).
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>

#include "fixture.h"
#include "kept_inputs.h"

using fixture::TempDir;

// The products are laid out byte for byte only by the HDF5 library the
// inputs were made with; with another, the recipes are still the record of
// how they were made, but the bytes they give differ.
#if H5_VERS_MAJOR == 1 && H5_VERS_MINOR == 10 && H5_VERS_RELEASE == 8
TEST(KeptInputs, AreRemadeByteForByte)
{
    TempDir tmp;
    std::vector<std::string> names = {"README.md"};
    for (const kept::Input &input : kept::inputs()) {
        names.push_back(input.name);
        std::string made = tmp / input.name;
        ASSERT_TRUE(kept::make(input, made)) << input.name;
        std::string keptBytes =
            fixture::readFile(std::string(FTS_TEST_DATA_DIR) + "/" + input.name);
        EXPECT_TRUE(fixture::readFile(made) == keptBytes)
            << input.name << ": the kept input is not what its recipe makes";
    }
    // Every file kept there has its recipe.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(fixture::listDir(FTS_TEST_DATA_DIR), names);
}
#endif
