// Putting the output of a product's run in place: once its run has ended
// the log is moved to OUT_ROOT/<name>.log and the work folder takes the
// place of OUT_ROOT/<name>/ in one step, so that an output folder never
// mixes two extractions and a crash leaves no half folder under the
// product's name.
#include "place_output.h"

#include "archive_state.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// Make the folders on the way to the output name below OUT_ROOT (the last
// one made is remembered in *parent: products come sorted).  Returns 0 or
// -1.
static int makeParents(const ArchiveState *st, std::string *parent, const char *out, size_t len)
{
    size_t end = len;

    while (end > 0 && out[end - 1] != '/') {
        end--;
    }
    if (end == 0 || (parent->size() == end && memcmp(parent->data(), out, end) == 0)) {
        return 0;
    }
    if (makeFolders(st->root_fd, out, end) != 0) {
        return -1;
    }
    parent->assign(out, end);
    return 0;
}

// Put the work folder `work` (with its log beside it) in place of the
// output folder `out` and its log, once the product's run has ended: the
// log moved, the folder exchanged with the old one in one step (or moved
// where there is none, or where the file system cannot exchange, the old
// one moved aside first).  What is left to remove (the old folder, under
// the work folder's name or that name with ".old") is named in *old.
// The folders on the way to `out` are made as needed (*parent: the last
// one made).  Returns 0, or an error (errno) with *what naming the step
// that failed.
int putInPlace(const ArchiveState *st, std::string *parent, const char *work,
               const std::string &out, std::string *old, const char **what)
{
    int iret = 0;
    int root = st->root_fd;
    int wfd = st->work_fd;
    std::string work_log = std::string(work) + ".log";
    std::string aside = std::string(work) + ".old";
    std::string out_log = out + ".log";

    old->clear();
    *what = "its log could not be moved into place";
    if (makeParents(st, parent, out.data(), out.size()) != 0 ||
        renameat(wfd, work_log.c_str(), root, out_log.c_str()) != 0) {
        goto failed;
    }
    *what = "its output folder could not be moved into place";
    if (renameat2(wfd, work, root, out.c_str(), RENAME_EXCHANGE) == 0) {
        *old = work;
        goto exit_func;
    }
    if (errno == ENOENT) {
        if (renameat(wfd, work, root, out.c_str()) != 0) {
            goto failed;
        }
        goto exit_func;
    }
    if (renameat(root, out.c_str(), wfd, aside.c_str()) != 0) {
        goto failed;
    }
    *old = aside;
    if (renameat(wfd, work, root, out.c_str()) != 0) {
        goto failed;
    }
    goto exit_func;

failed:
    iret = errno != 0 ? errno : EIO;

exit_func:
    return iret;
}
