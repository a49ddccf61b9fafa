// Claims of an archive run on the products it extracts: a product is
// claimed by making its work folder, OUT_ROOT/.fts_cam_dump_all/work/<hash
// of its output name>; a claim that is there already belongs to another
// run on the same OUT_ROOT, and the product is left to it.
#include "claims.h"

#include "archive_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

// The name of the work folder of the output name: 32 hexadecimal digits of
// two 64-bit FNV-1a hashes of it, so that any output name, however long
// and whatever its bytes, has a short one of its own.
std::string workName(const char *out_name, size_t len)
{
    uint64_t h1 = 0xcbf29ce484222325ULL;
    uint64_t h2 = 0x84222325cbf29ce4ULL;
    char buf[40];
    size_t i;

    for (i = 0; i < len; i++) {
        h1 = (h1 ^ (unsigned char)out_name[i]) * 0x100000001b3ULL;
        h2 = (h2 ^ (unsigned char)out_name[len - 1 - i]) * 0x100000001b3ULL;
    }
    snprintf(buf, sizeof(buf), "%016" PRIx64 "%016" PRIx64, h1, h2);
    return buf;
}

// Let go of the extraction in the work folder `work` (and its log), whose
// output is not put in place: the earlier output stays.
void dropWork(const ArchiveState *st, const char *work)
{
    std::string log = std::string(work) + ".log";

    unlinkat(st->work_fd, log.c_str(), 0);
    removeTree(st->work_fd, work);
}

// Claim the product whose work folder is `work`: make the folder.  Where
// it is there already and `st` says claims found belong to runs that are
// over, what such a run left goes and the product is claimed anew.
// Returns 0, or -1 with errno (EEXIST: another run holds the claim).
int claimWork(const ArchiveState *st, const std::string &work)
{
    int wfd = st->work_fd;
    int ret;

    ret = mkdirat(wfd, work.c_str(), 0777);
    if (ret != 0 && errno == EEXIST && st->take_over) {
        // The claim of a run that is over: what it left goes, and the
        // product is claimed anew.
        removeTree(wfd, (work + ".log").c_str());
        removeTree(wfd, (work + ".old").c_str());
        removeTree(wfd, work.c_str());
        ret = mkdirat(wfd, work.c_str(), 0777);
    }
    return ret;
}
