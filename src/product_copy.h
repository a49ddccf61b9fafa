// Copying bytes of a dataset left in the product file into an image file
// (product_copy.cpp).
#ifndef FTS_CAM_DUMP_PRODUCT_COPY_H
#define FTS_CAM_DUMP_PRODUCT_COPY_H

#include <cstdint>

#include "main.h"

// Results of copyFromProduct.
enum {
    COPY_WRITE_FAILED = 1,    // the image file could not be written
    COPY_READ_FAILED = 2,     // the product could not be read
    COPY_PRODUCT_CHANGED = 3, // the product is not as it was checked
    COPY_NO_MEMORY = 4,       // no buffer for the copy without the kernel
};

// How images left in the product are copied, for the rest of a run: the
// kernel call still in use (the next is tried when one refuses), the
// buffer for copying without either (null until needed; the caller frees),
// and whether a failure is kept quiet: its line not printed but kept in
// `untold`, with the error of a write that failed in `untold_errno` (0
// where none did), for the caller to tell or not (the dump writing while
// writers are ahead of it, a writer ahead); and whether the product is
// left for the caller to check after the copy (`checked_later`: a writer
// ahead, whose image the dump checks as it takes it, later).
#define KERNEL_COPY_RANGE 2
#define KERNEL_SENDFILE 1
#define KERNEL_NONE 0
#define UNTOLD_MAX 80
struct CopyState {
    int kernel_copy;
    char *bounce;
    bool quiet;
    char untold[UNTOLD_MAX];
    int untold_errno;
    bool checked_later;
};

int copyFromProduct(const Dataset *src, uint64_t offset, uint64_t len, int out_fd,
                    CopyState *state);
void tellCopyFailure(CopyState *state, const char *line, int err);

#endif
