#include "kept_inputs.h"

#include <gtest/gtest.h>

namespace kept {

namespace {

using fixture::CamProduct;
using fixture::DatasetSpec;

// `n` bytes of `byte`.
std::string repeat(size_t n, char byte)
{
    return std::string(n, byte);
}

// The conforming product of three points most tests start from.
std::vector<DatasetSpec> threePoints()
{
    return fixture::camDatasets(fixture::makeCam({3, 0, 5}));
}

} // namespace

std::vector<Input> inputs()
{
    // Addresses and sizes in these products are 8 bytes, little-endian.  A
    // local heap starts with "HEAP", a version byte and three reserved
    // bytes, then its data segment size (+8), the offset of its free list
    // (+16) and the address of its data segment (+24).  The local heaps of
    // the groups: "/" at 680, "/exposureAttribute" at 1384, "/CAM" at 5064.
    std::vector<Input> v;

    // The image stream of rank 7, {2, 1, 1, 1, 1, 1, 4}.
    std::vector<DatasetSpec> rank7 = threePoints();
    rank7[1].dims = {2, 1, 1, 1, 1, 1, 4};

    // /CAM's local heap: its data segment at the undefined address.
    Input in;
    in.name = "VORNEDFTS_local_heap_undefined_address.h5";
    in.datasets = threePoints();
    in.edits.assign(1,
                    ByteEdit{5064 + 24, std::string("\xe8\x13\0\0\0\0\0\0", 8), repeat(8, '\xff')});
    v.push_back(in);

    // /exposureAttribute's local heap: a data segment of 2^64-1 bytes.
    in = Input();
    in.name = "VORNEDFTS_local_heap_huge_size.h5";
    in.datasets = rank7;
    in.edits.assign(1, ByteEdit{1384 + 8, std::string("\x58\0\0\0\0\0\0\0", 8), repeat(8, '\xff')});
    v.push_back(in);

    // The root group's local heap: its free list starts at 0x30 instead of
    // 0x28, inside a free block, and so runs in a loop.
    in = Input();
    in.name = "VORNEDFTS_local_heap_free_list_loop.h5";
    in.datasets = rank7;
    in.edits.assign(1, ByteEdit{680 + 16, "\x28", "\x30"});
    v.push_back(in);

    // The layout message of /CAM/fileSize_CAM (version 3, at 5880): class
    // 1, contiguous, made 0, compact, and the first two bytes of its address
    // then read as the size of its raw data, made 0.
    in = Input();
    in.name = "VORNEDFTS_compact_layout_empty.h5";
    in.datasets = rank7;
    in.edits.assign(1, ByteEdit{5881, "\x01\x8c\x09", std::string("\0\0\0", 3)});
    v.push_back(in);

    // The fill-value message of /CAM/data_CAM (its header at 5256): flags
    // 0x01 (constant) made 0x02 (shared), so that its body is read as a
    // reference to a shared message: version 2 as it stands, then type 2
    // (the body's allocation-time byte) made 1, "in the file's shared-
    // message table", which this file does not have.
    std::vector<DatasetSpec> scalar_n = threePoints();
    scalar_n[0].dims = {};
    in = Input();
    in.name = "VORNEDFTS_shared_message_without_table.h5";
    in.datasets = scalar_n;
    in.edits = {{5260, "\x01", "\x02"}, {5265, "\x02", "\x01"}};
    v.push_back(in);

    // The newest file format, every dataset compact, twelve points: the
    // version-2 object header of /CAM (at 582) with the version of its
    // second link message, fileSize_CAM's, made 5, so that the header's
    // checksum fails.
    std::vector<int32_t> lengths;
    for (int i = 0; i < 12; i++) {
        lengths.push_back((i * 37) % 50);
    }
    in = Input();
    in.name = "VORNEDFTS_bad_header_checksum.h5";
    in.datasets = fixture::camDatasets(fixture::makeCam(lengths, 3));
    for (DatasetSpec &d : in.datasets) {
        d.compact = true;
    }
    in.file.latest_format = true;
    in.edits.assign(1, ByteEdit{644, "\x01", "\x05"});
    v.push_back(in);
    return v;
}

bool make(const Input &input, const std::string &path)
{
    if (!fixture::writeProduct(path, input.datasets, input.file)) {
        return false;
    }
    std::string bytes = fixture::readFile(path);
    for (const ByteEdit &e : input.edits) {
        bool there = e.offset + e.was.size() <= bytes.size() &&
                     bytes.compare(e.offset, e.was.size(), e.was) == 0;
        EXPECT_TRUE(there) << input.name << ": the fixture's product does not hold the bytes at "
                           << e.offset << " that were changed";
        if (!there) {
            return false;
        }
        bytes.replace(e.offset, e.now.size(), e.now);
    }
    return fixture::writeFile(path, bytes);
}

} // namespace kept
