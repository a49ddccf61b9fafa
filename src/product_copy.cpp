// Copying bytes of a dataset left in the product file into an image file:
// inside the kernel where it does, else through one buffer.
#include "product_copy.h"

#include "main.h"
#include "output.h"
#include "run_link.h"
#include "storage.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Most bytes one copy_file_range or sendfile call moves (the kernel's own
// limit for a single transfer).
#define KERNEL_COPY_MAX ((size_t)0x7ffff000)

// Size of the buffer through which images are copied where the kernel does
// not copy them itself.
#define COPY_CHUNK (256 * 1024)

// Tell a failure of writing an image (copyFromProduct's, the dump's own):
// its line on standard error (errorf), and the error of a write that
// failed (`err`, 0 for none) to the parent; or, for a quiet copy, keep
// both in `state` for the caller.
void tellCopyFailure(CopyState *state, const char *line, int err)
{
    if (state->quiet) {
        snprintf(state->untold, sizeof(state->untold), "%s", line);
        state->untold_errno = err;
        return;
    }
    noteWriteError(err);
    errorf("%s", line);
}

// Copy `len` bytes of the dataset `src`, left in the product file, from
// `offset` on into the file open at `out_fd`.  The kernel copies them as
// long as it does: copy_file_range (which can share the blocks instead of
// copying them, on file systems that can), then sendfile (any output,
// pipes included).  A refusal (EXDEV between two file systems, EINVAL for a
// kind of file, ENOSYS, ...) or a failure, of either, turns `state` to the
// next way for the rest of the run; what is left goes through pread and
// write with one buffer of COPY_CHUNK bytes (allocated here on first need,
// freed by the caller), which also tells a failed read of the product from
// a failed write.  Last, the product must be unchanged (productUnchanged),
// or these bytes may not be the ones that were checked, unless the caller
// checks it later (`checked_later`: a change before that check stays
// seen, in the file's identity, size or modification time).  Returns 0, or one
// of the COPY_ codes after its message.
int copyFromProduct(const Dataset *src, uint64_t offset, uint64_t len, int out_fd, CopyState *state)
{
    int iret = 0;
    off_t pos = (off_t)(src->src_offset + offset);
    uint64_t left = len;
    size_t want;
    ssize_t n;
    ssize_t w;
    size_t done;
    char line[UNTOLD_MAX];

    while (left > 0 && state->kernel_copy == KERNEL_COPY_RANGE) {
        want = left < KERNEL_COPY_MAX ? (size_t)left : KERNEL_COPY_MAX;
        n = copy_file_range(src->src_fd, &pos, out_fd, NULL, want, 0);
        if (n <= 0) {
            state->kernel_copy = KERNEL_SENDFILE;
            break;
        }
        left -= (uint64_t)n;
    }
    while (left > 0 && state->kernel_copy == KERNEL_SENDFILE) {
        want = left < KERNEL_COPY_MAX ? (size_t)left : KERNEL_COPY_MAX;
        n = sendfile(out_fd, src->src_fd, &pos, want);
        if (n <= 0) {
            state->kernel_copy = KERNEL_NONE;
            break;
        }
        left -= (uint64_t)n;
    }

    while (left > 0) {
        if (state->bounce == NULL) {
            state->bounce = (char *)malloc(COPY_CHUNK);
            if (state->bounce == NULL) {
                snprintf(line, sizeof(line), "[ERROR] cannot allocate %d bytes.\n", COPY_CHUNK);
                tellCopyFailure(state, line, 0);
                iret = COPY_NO_MEMORY;
                goto exit_func;
            }
        }
        want = left < COPY_CHUNK ? (size_t)left : COPY_CHUNK;
        n = pread(src->src_fd, state->bounce, want, pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            tellCopyFailure(state, "[ERROR] pread() failure on the product.\n", 0);
            iret = COPY_READ_FAILED;
            goto exit_func;
        }
        if (n == 0) {
            tellCopyFailure(
                state, "[ERROR] the product changed while its images were being written.\n", 0);
            iret = COPY_PRODUCT_CHANGED;
            goto exit_func;
        }
        for (done = 0; done < (size_t)n; done += (size_t)w) {
            w = write(out_fd, state->bounce + done, (size_t)n - done);
            if (w < 0 && errno == EINTR) {
                w = 0;
                continue;
            }
            if (w <= 0) {
                tellCopyFailure(state, "[ERROR] fwrite() failure.\n", w < 0 ? errno : EIO);
                iret = COPY_WRITE_FAILED;
                goto exit_func;
            }
        }
        pos += n;
        left -= (uint64_t)n;
    }

    if (!state->checked_later && !productUnchanged(src)) {
        tellCopyFailure(state, "[ERROR] the product changed while its images were being written.\n",
                        0);
        iret = COPY_PRODUCT_CHANGED;
        goto exit_func;
    }

exit_func:
    return iret;
}
