// Fuzz target: whole products through the reading and dump stages.
//
// The input is the product file itself.  It is written to a private
// directory in tmpfs under a name carrying the product marker and run
// through read_fts_dataset and then, if that succeeded, out_cam_data, the
// way the tool's driver runs them.  Afterwards the output directory must
// hold exactly what the loaded store dictates (a stream kept in chunks is
// read whole through the library for that; where the library cannot read
// it all, the dump may fail at the chunk it cannot, or never need it, and
// only its result and the places it wrote are checked), nothing may appear
// beside it,
// the product must be unchanged, and no HDF5 object may stay open once the
// store is released.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "global.h"
#include "main.h"
#include "out_fts_point.h"
#include "read_fts_dataset.h"
#include "storage.h"
#include "stream_chunks.h"

using fuzzsupport::Buffer;

namespace {

const char kProductName[] = "VORNEDFTS.h5";

std::string productPath()
{
    return fuzzsupport::sandbox().root + "/" + kProductName;
}

void writeProductFile(const uint8_t *data, size_t size)
{
    std::string path = productPath();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        fuzzsupport::fail("cannot create " + path);
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            fuzzsupport::fail("cannot write " + path);
        }
        done += (size_t)n;
    }
    close(fd);
}

bool productUnchanged(const uint8_t *data, size_t size)
{
    FILE *f = fopen(productPath().c_str(), "rb");
    if (f == NULL) {
        return false;
    }
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        bytes.append(buf, n);
    }
    fclose(f);
    return bytes == std::string((const char *)data, size);
}

// Largest stream kept in chunks that the target reads whole through the
// library to know what the dump must write.
const size_t kMaxChunkedView = 16 << 20;

// The bytes of a loaded dataset into `*out`; those of one left in the
// product are read from it into `held`: in one block with pread, in chunks
// through the library, whole, as the tool would otherwise have loaded them.
// Returns false where the library cannot read them all (or they are too
// many to hold): the dump may then fail at a chunk or never need it.
bool view(const Dataset &d, std::string &held, Buffer *out)
{
    if (d.chunked != NULL) {
        if (d.memsz > kMaxChunkedView) {
            return false;
        }
        held.assign(d.memsz, '\0');
        if (H5Dread(d.chunked->sds_id, d.chunked->type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                    &held[0]) < 0) {
            return false;
        }
        *out = Buffer{(const uint8_t *)held.data(), held.size()};
        return true;
    }
    if (d.src_fd < 0) {
        *out = Buffer{(const uint8_t *)d.data, d.memsz};
        return true;
    }
    held.assign(d.memsz, '\0');
    if (pread(d.src_fd, &held[0], d.memsz, (off_t)d.src_offset) != (ssize_t)d.memsz) {
        fuzzsupport::fail("the stream left in the product cannot be read back");
    }
    *out = Buffer{(const uint8_t *)held.data(), held.size()};
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzsupport::sandbox();
    if (freopen("/dev/null", "w", stdout) == NULL) {
        fuzzsupport::fail("cannot silence standard output");
    }
    // The library's error-stack reports would flood the log; the tool's own
    // lines still go to standard error.
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    writeProductFile(data, size);

    initGlobal();
    int ret = read_fts_dataset(productPath().c_str());
    if (ret == 0) {
        std::string held[4];
        Buffer views[4];
        bool known = view(g_fts.numPoints, held[0], &views[0]) &&
                     view(g_fts.fileSize_CAM, held[1], &views[1]) &&
                     view(g_fts.time_CAM, held[2], &views[2]) &&
                     view(g_fts.data_CAM, held[3], &views[3]);
        fuzzsupport::Expected want;
        if (known) {
            want = fuzzsupport::expectDump(views[0], views[1], views[2], views[3]);
        }
        int dump_ret = out_cam_data(fuzzsupport::sandbox().out.c_str());
        if (releaseChunks(&g_fts.data_CAM) != 0 && dump_ret == 0) {
            fuzzsupport::fail("the chunked stream could not be released");
        }
        if (known) {
            fuzzsupport::checkDump(want, dump_ret, {kProductName});
        } else {
            fuzzsupport::checkDumpLoosely(dump_ret, {kProductName});
        }
    } else {
        // A failed reading stage writes nothing.
        fuzzsupport::checkDump(fuzzsupport::Expected{}, 0, {kProductName});
    }
    clearGlobal();

    ssize_t still_open = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
    if (still_open != 0) {
        fuzzsupport::fail(std::to_string(still_open) + " HDF5 objects left open");
    }
    if (!productUnchanged(data, size)) {
        fuzzsupport::fail("the product file was changed");
    }
    fuzzsupport::emptyOutDir();
    return 0;
}
