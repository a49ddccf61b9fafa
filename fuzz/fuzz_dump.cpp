// Fuzz target: the dump stage on arbitrary store contents.
//
// The input is decoded into the four buffers of the store, each a heap block
// of exactly its decoded size so that the address sanitizer sees any read
// past one of them:
//
//   byte 0        size of numPoints (byte % 9, so 0..8); its top bit set:
//                 the stream lies in a file, as the reading stage leaves a
//                 contiguous one in the product, after a few other bytes
//   bytes 1..2    size of fileSize_CAM (little-endian)
//   bytes 3..4    size of time_CAM (little-endian)
//   then          the bytes of numPoints, fileSize_CAM and time_CAM in turn,
//                 each cut short where the input ends; the rest is data_CAM.
//
// out_cam_data then writes into a private directory in tmpfs, and the files
// it leaves are compared with an independent model of the dump.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "global.h"
#include "main.h"
#include "out_fts_point.h"

using fuzzsupport::Buffer;

namespace {

// Take the next `want` bytes (fewer where the input ends) into a heap block
// of exactly that size.
Buffer take(const uint8_t *&p, size_t &left, size_t want)
{
    size_t n = want < left ? want : left;
    uint8_t *block = (uint8_t *)malloc(n);
    if (block == NULL && n != 0) {
        fuzzsupport::fail("malloc");
    }
    if (n != 0) {
        memcpy(block, p, n);
    }
    p += n;
    left -= n;
    return Buffer{block, n};
}

void attach(Dataset *d, Buffer b)
{
    d->data = (void *)b.data;
    d->memsz = b.size;
}

const char kStreamFile[] = "stream.bin";

// Put the stream into a file after a few bytes that are not the stream's,
// and point `d` at it there instead of at a buffer.
void attachInFile(Dataset *d, Buffer b)
{
    static const char lead[] = "LEAD";
    std::string path = fuzzsupport::sandbox().root + "/" + kStreamFile;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, lead, 4) != 4 ||
        (b.size != 0 && write(fd, b.data, b.size) != (ssize_t)b.size) ||
        fstat(fd, &d->src_stat) != 0) {
        fuzzsupport::fail("cannot write " + path);
    }
    d->src_fd = fd;
    d->src_offset = 4;
    d->memsz = b.size;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzsupport::sandbox();
    // Progress lines are not what is under test.
    if (freopen("/dev/null", "w", stdout) == NULL) {
        fuzzsupport::fail("cannot silence standard output");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) {
        return 0;
    }
    size_t np_size = data[0] % 9;
    size_t fs_size = (size_t)data[1] | (size_t)data[2] << 8;
    size_t tm_size = (size_t)data[3] | (size_t)data[4] << 8;
    const uint8_t *p = data + 5;
    size_t left = size - 5;
    Buffer np = take(p, left, np_size);
    Buffer fs = take(p, left, fs_size);
    Buffer tm = take(p, left, tm_size);
    Buffer st = take(p, left, left);

    initGlobal();
    attach(&g_fts.numPoints, np);
    attach(&g_fts.fileSize_CAM, fs);
    attach(&g_fts.time_CAM, tm);
    bool in_file = (data[0] & 0x80) != 0;
    if (in_file) {
        attachInFile(&g_fts.data_CAM, st);
    } else {
        attach(&g_fts.data_CAM, st);
    }

    fuzzsupport::Expected want = fuzzsupport::expectDump(np, fs, tm, st);
    int ret = out_cam_data(fuzzsupport::sandbox().out.c_str());
    fuzzsupport::checkDump(
        want, ret, in_file ? std::vector<std::string>{kStreamFile} : std::vector<std::string>{});

    clearGlobal(); // frees the blocks and closes the stream's file
    if (in_file) {
        free((void *)st.data);
        unlink((fuzzsupport::sandbox().root + "/" + kStreamFile).c_str());
    }
    fuzzsupport::emptyOutDir();
    return 0;
}
