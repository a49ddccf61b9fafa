// The record of an output root of fts_cam_dump_all,
// OUT_ROOT/.fts_cam_dump_all/records: what each product's last run left in
// place.  Its first line names its version (JOURNAL_VERSION_LINE); every
// further line is a record line (status_line.cpp): a product's status, the
// size, modification time and inode it had when it was extracted, its
// output name and its name.  Lines are only ever appended, each in one
// write, under an exclusive lock on the state folder's lock file, and the
// last line of a product is what the record says of it.  A run that has
// ended a product appends in this order (scheduler.cpp), all under the lock:
//   1. where the product's last line says 0, a line saying 40 (its status
//      withdrawn), made durable;
//   2. the work folder exchanged with the output folder;
//   3. the line of its new status.
// Whatever ends a run between two steps, the product's last line is 40 or
// the line of the folder in place, and a run skips only a product whose
// last line says 0 for it as it is now.
//
// A line cut short (a command killed in the middle of a write, a full
// disk) has no newline: it is never taken as a line, and the next writer
// cuts it off before appending.  A fold, under the same lock, takes the
// last line of each product into a new status.txt and, when it compacts,
// into a new record (each written to a temporary file, made durable and
// renamed over the old one); it only folds lines the record holds, so it
// never writes a status that the run which put a folder in place did not
// record for it.  Whoever appends finds a record renamed over the one it
// holds by its inode, and reopens it.
//
// Right after a compaction the record is sorted by name; the lines
// appended since follow.  A fold streams the sorted part from the file and
// holds in memory only the lines appended since.
//
// A record without a version line was written by an earlier release, which
// replaced status.txt and then the record at the end of each run: a 0 there
// counts only where status.txt says 0 as well.
#include "journal.h"

#include "exit_status.h"
#include "status_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

// Files of the state folder.
#define RECORDS_FILE "records"
#define LOCK_FILE "lock"
#define RECORDS_PATH STATE_DIR "/" RECORDS_FILE

// What the first line of a record begins with, in every version.
#define VERSION_PREFIX "fts_cam_dump_all records "

namespace {

// Reads the whole lines of a file from an offset on, a block at a time.  A
// last line without its newline (cut short, or being written) is not given.
struct Scanner {
    int fd;
    uint64_t base; // file offset of buf[0]
    std::string buf;
    size_t at; // where the next line starts in buf
    bool end;  // the end of the file was reached
};

void startScan(Scanner *sc, int fd, uint64_t from)
{
    sc->fd = fd;
    sc->base = from;
    sc->buf.clear();
    sc->at = 0;
    sc->end = false;
}

// The next whole line: its bytes at *line (valid until the next call), its
// length less the newline, and the file offset just past it.  Returns 1, 0
// at the end, or -1 when the file cannot be read.
int nextLine(Scanner *sc, const char **line, size_t *len, uint64_t *next)
{
    char block[65536];
    const char *nl;
    ssize_t n;

    for (;;) {
        nl = (const char *)memchr(sc->buf.data() + sc->at, '\n', sc->buf.size() - sc->at);
        if (nl != NULL) {
            *line = sc->buf.data() + sc->at;
            *len = (size_t)(nl - *line);
            sc->at += *len + 1;
            *next = sc->base + sc->at;
            return 1;
        }
        if (sc->end) {
            return 0;
        }
        if (sc->at > 0) {
            sc->buf.erase(0, sc->at);
            sc->base += sc->at;
            sc->at = 0;
        }
        n = pread(sc->fd, block, sizeof(block), (off_t)(sc->base + sc->buf.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            sc->end = true;
        }
        sc->buf.append(block, (size_t)n);
    }
}

// How a record begins.
enum class Head {
    Current, // the version line of this release (or nothing at all)
    Earlier, // a record line: a record of an earlier release, without version line
    Foreign, // the version line of another release
};

Head headOf(const char *line, size_t len)
{
    size_t vlen = strlen(JOURNAL_VERSION_LINE);
    size_t plen = strlen(VERSION_PREFIX);

    if (len == vlen && memcmp(line, JOURNAL_VERSION_LINE, vlen) == 0) {
        return Head::Current;
    }
    if (len >= plen && memcmp(line, VERSION_PREFIX, plen) == 0) {
        return Head::Foreign;
    }
    return Head::Earlier;
}

// The product of the (sorted) list named `name`, or null.
ArchProduct *findProduct(ProductList *list, const std::string &name)
{
    size_t lo = 0;
    size_t hi = list->count;
    size_t mid;
    int c;

    if (name.find('\0') != std::string::npos) {
        return NULL;
    }
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        c = strcmp(productName(list, productAt(list, mid)), name.c_str());
        if (c == 0) {
            return productAt(list, mid);
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return NULL;
}

// What the record line `l` of product `p` says of it: RECORDED_NONE,
// RECORDED_ZERO, or RECORDED_DONE when it says 0 for the product as it is
// now (same output name, size, modification time and inode).
int recordedBy(const ProductList *list, const ArchProduct *p, const StatusLine &l)
{
    const char *name = productName(list, p);

    if (l.status != 0) {
        return RECORDED_NONE;
    }
    if (l.size == p->size && l.mtime_sec == p->mtime_sec && l.mtime_nsec == p->mtime_nsec &&
        l.ino == p->ino && l.out_name.size() == p->out_len &&
        memcmp(l.out_name.data(), name + p->out_start, p->out_len) == 0) {
        return RECORDED_DONE;
    }
    return RECORDED_ZERO;
}

// Note a line read after the run began for the product it names, if it is
// one of the run's.  A line that says done since is another run's doing
// (RECORDED_DONE_NOW), but a line read again from a record renamed over the
// one read before says only what was known.
void applyLine(Journal *j, ProductList *list, const StatusLine &l)
{
    ArchProduct *p = findProduct(list, l.name);
    int r;

    if (p == NULL) {
        return;
    }
    r = recordedBy(list, p, l);
    if (r == RECORDED_DONE) {
        r = j->reread && (p->recorded == RECORDED_DONE || p->recorded == RECORDED_DONE_NOW)
                ? p->recorded
                : RECORDED_DONE_NOW;
    }
    p->recorded = (uint8_t)r;
}

// Open the record file for reading and appending into *fd, with its
// identity in *sb; with `create`, make it where it is missing.  Returns 0
// or -1 (errno set).
int openRecords(const ArchiveState *st, bool create, int *fd, struct stat *sb)
{
    *fd = openat(st->state_fd, RECORDS_FILE, O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0),
                 0666);
    if (*fd < 0) {
        return -1;
    }
    if (fstat(*fd, sb) != 0) {
        close(*fd);
        *fd = -1;
        return -1;
    }
    return 0;
}

// Make sure the file open is the record now in the state folder: a fold
// of another run may have renamed a new one over it (its lines are then
// read again from the start), or it may be missing (made anew with
// `create`, else the one open is kept).  Returns 0, or -1 after a message.
int followRecords(Journal *j, const ArchiveState *st, bool create)
{
    struct stat now;
    int fd = -1;

    if (fstatat(st->state_fd, RECORDS_FILE, &now, 0) == 0) {
        if (j->fd >= 0 && now.st_dev == j->dev && now.st_ino == j->ino) {
            return 0;
        }
    } else if (errno != ENOENT || (!create && j->fd >= 0)) {
        if (errno == ENOENT) {
            return 0;
        }
        fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                strerror(errno));
        return -1;
    }
    if (openRecords(st, create, &fd, &now) != 0) {
        fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                strerror(errno));
        return -1;
    }
    if (j->fd >= 0) {
        close(j->fd);
    }
    j->fd = fd;
    j->dev = now.st_dev;
    j->ino = now.st_ino;
    j->cursor = 0;
    j->reread = true;
    return 0;
}

// The offset just past the last newline among the first `size` bytes of
// the file, 0 if there is none.  Returns -1 when it cannot be read.
int64_t lastNewline(int fd, uint64_t size)
{
    char block[4096];
    uint64_t end = size;
    size_t want;
    ssize_t n;

    while (end > 0) {
        want = end < sizeof(block) ? (size_t)end : sizeof(block);
        n = pread(fd, block, want, (off_t)(end - want));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != (ssize_t)want) {
            return -1;
        }
        for (size_t i = want; i > 0; i--) {
            if (block[i - 1] == '\n') {
                return (int64_t)(end - want + i);
            }
        }
        end -= want;
    }
    return 0;
}

// Write `text` whole to the stream.  Returns 0 or -1.
int put(FILE *fp, const std::string &text)
{
    return fwrite(text.data(), 1, text.size(), fp) == text.size() ? 0 : -1;
}

// A file being written anew through a temporary file in the state folder,
// to be renamed over `name` in the folder `dir_fd`.
struct NewFile {
    FILE *fp;
    std::string tmp;
    int dir_fd;
    const char *name;
    const char *what; // as messages name it
    bool failed;
};

// Start writing *f.  Returns 0, or -1 after a message.
int startFile(const ArchiveState *st, NewFile *f, int dir_fd, const char *name, const char *what)
{
    int fd;

    f->tmp = std::string(name) + ".new";
    f->dir_fd = dir_fd;
    f->name = name;
    f->what = what;
    f->failed = false;
    fd = openat(st->state_fd, f->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    f->fp = fd < 0 ? NULL : fdopen(fd, "w");
    if (f->fp == NULL) {
        if (fd >= 0) {
            close(fd);
        }
        fprintf(stderr, "fts_cam_dump_all: cannot write %s: %s.\n", what, strerror(errno));
        return -1;
    }
    return 0;
}

// Finish *f: make it durable and rename it over the file it replaces (or
// with `discard`, remove it).  Returns 0, or -1 after a message.
int finishFile(const ArchiveState *st, NewFile *f, bool discard)
{
    int iret = 0;
    int err = 0;

    if (f->fp == NULL) {
        return 0;
    }
    if (f->failed || fflush(f->fp) != 0 || fdatasync(fileno(f->fp)) != 0) {
        f->failed = true;
        err = errno;
    }
    if (fclose(f->fp) != 0 && !f->failed) {
        f->failed = true;
        err = errno;
    }
    f->fp = NULL;
    if (!discard && !f->failed && renameat(st->state_fd, f->tmp.c_str(), f->dir_fd, f->name) != 0) {
        f->failed = true;
        err = errno;
    }
    if (discard || f->failed) {
        unlinkat(st->state_fd, f->tmp.c_str(), 0);
    }
    if (f->failed && !discard) {
        fprintf(stderr, "fts_cam_dump_all: cannot write %s: %s.\n", f->what,
                strerror(err != 0 ? err : EIO));
        iret = -1;
    }
    return iret;
}

// The statuses status.txt gives, for a record of an earlier release.
// Returns 0, or -1 after a message.
int readStatusFile(const ArchiveState *st, std::unordered_map<std::string, int> *statuses)
{
    Scanner sc;
    StatusLine l;
    const char *line;
    size_t len;
    uint64_t next;
    int r;
    int fd = openat(st->root_fd, STATUS_FILE, O_RDONLY | O_CLOEXEC);

    if (fd < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", STATUS_FILE, strerror(errno));
        return -1;
    }
    startScan(&sc, fd, 0);
    while ((r = nextLine(&sc, &line, &len, &next)) == 1) {
        if (parseStatusLine(line, len, &l) == LINE_OK) {
            (*statuses)[l.name] = l.status;
        }
    }
    close(fd);
    if (r < 0) {
        fprintf(stderr, "fts_cam_dump_all: %s cannot be read.\n", STATUS_FILE);
        return -1;
    }
    return 0;
}

// The indexes of the products of `list`, in the order of their inodes.
static void indexByInode(const ProductList *list, std::vector<uint32_t> *by_ino)
{
    by_ino->resize(list->count);
    for (size_t i = 0; i < list->count; i++) {
        (*by_ino)[i] = (uint32_t)i;
    }
    std::sort(by_ino->begin(), by_ino->end(), [list](uint32_t a, uint32_t b) {
        return productAt(list, a)->ino < productAt(list, b)->ino;
    });
}

// Where the last line `e` of a product, which says 0, is of a product of
// the run (the same inode, size and modification time) under another
// product name or output name, note it in *earlier: that product's earlier
// output is not its output now.
static void noteEarlier(const ProductList *list, const std::vector<uint32_t> &by_ino,
                        const StatusLine &e, EarlierNames *earlier)
{
    auto at =
        std::lower_bound(by_ino.begin(), by_ino.end(), e.ino, [list](uint32_t i, uint64_t ino) {
            return productAt(list, i)->ino < ino;
        });
    for (; at != by_ino.end() && productAt(list, *at)->ino == e.ino; ++at) {
        const ArchProduct *p = productAt(list, *at);
        const char *name = productName(list, p);
        if (p->size != e.size || p->mtime_sec != e.mtime_sec || p->mtime_nsec != e.mtime_nsec ||
            (e.name == name && e.out_name.size() == p->out_len &&
             memcmp(e.out_name.data(), name + p->out_start, p->out_len) == 0)) {
            continue;
        }
        earlier->found.push_back(EarlierName{*at, e.name, e.out_name});
    }
}

// Fold the record (the exclusive lock held): the last line of each product,
// in name order, into a new status.txt (FOLD_STATUS) and a new, compacted
// record (FOLD_RECORDS), which is then the one held.  With `list`, what the
// record says of each product of it is set (a run's start), and with
// `renamed`, the products recorded with 0 under another name are noted
// there; a fold that writes nothing (a dry run) also sets each one's last
// status.  With `tell`, lines not of the record's form are told.  Returns
// 0, or -1 after a message.
int fold(Journal *j, const ArchiveState *st, unsigned what, ProductList *list, bool tell,
         EarlierNames *renamed)
{
    int iret = -1;
    Scanner sc;
    const char *line;
    size_t len;
    uint64_t next;
    uint64_t head_end = 0;
    uint64_t sorted_end = 0;
    size_t line_no = 0;
    bool earlier = false;
    bool in_order = true;
    std::string prev;
    StatusLine l;
    std::vector<StatusLine> tail;
    std::vector<StatusLine> last;
    NewFile status;
    NewFile records;
    size_t t = 0;
    size_t pi = 0;
    int r;
    int fd = -1;
    struct stat sb;
    std::vector<uint32_t> by_ino;

    status.fp = records.fp = NULL;
    if (followRecords(j, st, what != 0) != 0) {
        goto exit_func;
    }
    if (list != NULL && renamed != NULL) {
        indexByInode(list, &by_ino);
    }

    // The first pass: the version, the lines in name order from the start
    // (written by the last compaction), and the lines appended since.
    startScan(&sc, j->fd, 0);
    while ((r = nextLine(&sc, &line, &len, &next)) == 1) {
        line_no++;
        if (line_no == 1) {
            Head h = headOf(line, len);
            if (h == Head::Foreign) {
                fprintf(stderr,
                        "fts_cam_dump_all: %s was written by another version of "
                        "fts_cam_dump_all (\"%.*s\"); it is left as it is.\n",
                        RECORDS_PATH, (int)std::min(len, (size_t)64), line);
                goto exit_func;
            }
            if (h == Head::Current) {
                head_end = sorted_end = next;
                continue;
            }
            earlier = true;
        }
        if (parseRecordLine(line, len, &l) != LINE_OK) {
            if (tell) {
                fprintf(stderr,
                        "fts_cam_dump_all: line %zu of %s is not of its form; passed over.\n",
                        line_no, RECORDS_PATH);
            }
            continue;
        }
        if (!earlier && in_order && (prev.empty() || strcmp(prev.c_str(), l.name.c_str()) < 0)) {
            prev = l.name;
            sorted_end = next;
            continue;
        }
        in_order = false;
        tail.push_back(l);
    }
    if (r < 0) {
        fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                strerror(errno));
        goto exit_func;
    }
    if (earlier) {
        std::unordered_map<std::string, int> statuses;
        if (readStatusFile(st, &statuses) != 0) {
            goto exit_func;
        }
        for (StatusLine &e : tail) {
            auto it = statuses.find(e.name);
            if (e.status == 0 && (it == statuses.end() || it->second != 0)) {
                e.status = STATUS_FAILED;
            }
        }
    }
    std::stable_sort(tail.begin(), tail.end(), [](const StatusLine &a, const StatusLine &b) {
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    for (size_t i = 0; i < tail.size(); i++) {
        if (i + 1 == tail.size() || tail[i].name != tail[i + 1].name) {
            last.push_back(std::move(tail[i]));
        }
    }
    tail.clear();

    if (((what & FOLD_STATUS) != 0 &&
         startFile(st, &status, st->root_fd, STATUS_FILE, STATUS_FILE) != 0) ||
        ((what & FOLD_RECORDS) != 0 &&
         startFile(st, &records, st->state_fd, RECORDS_FILE, RECORDS_PATH) != 0)) {
        goto exit_func;
    }
    if (records.fp != NULL) {
        records.failed |= put(records.fp, JOURNAL_VERSION_LINE "\n") != 0;
    }

    // The second pass: the sorted lines merged with the last of those
    // appended since, which win.
    startScan(&sc, j->fd, head_end);
    r = head_end < sorted_end ? nextLine(&sc, &line, &len, &next) : 0;
    for (;;) {
        bool have_sorted = false;
        while (r == 1 && !have_sorted) {
            have_sorted = parseRecordLine(line, len, &l) == LINE_OK;
            if (!have_sorted) {
                r = next < sorted_end ? nextLine(&sc, &line, &len, &next) : 0;
            }
        }
        if (r < 0) {
            fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                    strerror(errno));
            goto exit_func;
        }
        if (!have_sorted && t >= last.size()) {
            break;
        }
        const StatusLine *e;
        int c = !have_sorted
                    ? 1
                    : (t >= last.size() ? -1 : strcmp(l.name.c_str(), last[t].name.c_str()));
        if (c < 0) {
            e = &l;
        } else {
            e = &last[t++];
        }
        if (c <= 0) {
            r = next < sorted_end ? nextLine(&sc, &line, &len, &next) : 0;
        }
        if (status.fp != NULL) {
            status.failed |=
                put(status.fp, formatStatusLine(e->status, e->name.data(), e->name.size())) != 0;
        }
        if (records.fp != NULL) {
            records.failed |= put(records.fp, formatRecordText(*e)) != 0;
        }
        if (list != NULL) {
            while (pi < list->count &&
                   strcmp(productName(list, productAt(list, pi)), e->name.c_str()) < 0) {
                pi++;
            }
            if (pi < list->count && productName(list, productAt(list, pi)) == e->name) {
                productAt(list, pi)->recorded = (uint8_t)recordedBy(list, productAt(list, pi), *e);
                if (what == 0) {
                    productAt(list, pi)->status = (int16_t)e->status;
                }
            }
            if (renamed != NULL && e->status == 0) {
                noteEarlier(list, by_ino, *e, renamed);
            }
        }
    }

    // status.txt first: a record renamed before it would leave it behind
    // the record until the next fold.  Its new name is made durable before
    // any folder it says 40 of is replaced.
    if (finishFile(st, &status, false) != 0 || finishFile(st, &records, false) != 0) {
        goto exit_func;
    }
    if ((what & FOLD_STATUS) != 0) {
        fsync(st->root_fd);
    }
    if ((what & FOLD_RECORDS) != 0) {
        fsync(st->state_fd);
        if (openRecords(st, false, &fd, &sb) != 0) {
            fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                    strerror(errno));
            goto exit_func;
        }
        close(j->fd);
        j->fd = fd;
        j->dev = sb.st_dev;
        j->ino = sb.st_ino;
        j->cursor = (uint64_t)sb.st_size;
        j->reread = false;
        j->unsynced = false;
    }
    iret = 0;

exit_func:
    finishFile(st, &status, true);
    finishFile(st, &records, true);
    return iret;
}

} // namespace

// The record's line of a product that ended in this run, newline included.
std::string formatRecordLine(const ArchProduct *p, const char *name)
{
    return formatRecord(p->status, p->size, p->mtime_sec, p->mtime_nsec, p->ino,
                        name + p->out_start, p->out_len, name, p->name_len);
}

// Take the record of the output root for a run over the (sorted) `list`,
// under the state folder's lock: fold it into a new status.txt and a new,
// compacted record (so that both are true after a run that was killed, and
// a record of an earlier release is taken over), and set what it says of
// each product.  Unless `force`, a product it says was extracted with 0 as
// it is now, whose output folder is there, is marked PRODUCT_SKIPPED.  The
// products recorded with 0 under another name are noted in *earlier.
// Returns ARCH_OK or ARCH_FAILED after its message.
int openJournal(const ArchiveState *st, ProductList *list, bool force, Journal *j,
                EarlierNames *earlier)
{
    int iret = ARCH_FAILED;
    ArchProduct *p;
    struct stat out;
    std::string out_name;
    size_t i;

    j->fd = -1;
    j->dev = 0;
    j->ino = 0;
    j->cursor = 0;
    j->reread = false;
    j->unsynced = false;
    j->lock_fd = openat(st->state_fd, LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (j->lock_fd < 0) {
        fprintf(stderr, "fts_cam_dump_all: cannot open %s/%s: %s.\n", STATE_DIR, LOCK_FILE,
                strerror(errno));
        goto exit_func;
    }
    if (lockJournal(j, true) != 0) {
        goto exit_func;
    }
    for (i = 0; i < list->count; i++) {
        productAt(list, i)->recorded = RECORDED_NONE;
    }
    if (fold(j, st, FOLD_STATUS | FOLD_RECORDS, list, true, earlier) != 0) {
        unlockJournal(j);
        goto exit_func;
    }
    unlockJournal(j);
    for (i = 0; i < list->count && !force; i++) {
        p = productAt(list, i);
        if (p->state != PRODUCT_PENDING || p->recorded != RECORDED_DONE) {
            continue;
        }
        out_name.assign(productName(list, p) + p->out_start, p->out_len);
        if (fstatat(st->root_fd, out_name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(out.st_mode)) {
            p->state = PRODUCT_SKIPPED;
            p->status = 0;
        }
    }
    iret = ARCH_OK;

exit_func:
    return iret;
}

// What the record of the output root (if any) says of each product of the
// (sorted) `list`, for a dry run: read as it stands, without its lock and
// without writing anything; each product's `recorded` and last status
// (`status`, -1 where there is none) are set, and the products recorded
// with 0 under another name noted in *earlier.  Returns ARCH_OK or
// ARCH_FAILED after its message.
int peekJournal(const ArchiveState *st, ProductList *list, EarlierNames *earlier)
{
    Journal j;
    struct stat sb;
    int iret = ARCH_OK;
    size_t i;

    for (i = 0; i < list->count; i++) {
        productAt(list, i)->recorded = RECORDED_NONE;
    }
    j.lock_fd = -1;
    j.cursor = 0;
    j.reread = false;
    j.unsynced = false;
    j.fd = openat(st->state_fd, RECORDS_FILE, O_RDONLY | O_CLOEXEC);
    if (j.fd < 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                    strerror(errno));
            iret = ARCH_FAILED;
        }
        return iret;
    }
    if (fstat(j.fd, &sb) != 0) {
        fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                strerror(errno));
        iret = ARCH_FAILED;
    } else {
        // The file open is the record: the fold reads it as it is.
        j.dev = sb.st_dev;
        j.ino = sb.st_ino;
        if (fold(&j, st, 0, list, true, earlier) != 0) {
            iret = ARCH_FAILED;
        }
    }
    close(j.fd);
    return iret;
}

// Say on standard error which products of the run were extracted before,
// with 0, under another product name or output name (noted in *earlier by
// openJournal or peekJournal), and are to be extracted again: their
// earlier outputs, named below `out_root`, stay as they are.  (Which are
// done under the names they have now is only known once the whole record
// is read: those are passed over here.)  Past the first EARLIER_TOLD
// lines, the other products are counted in one.
void tellEarlierNames(const ProductList *list, const char *out_root, const EarlierNames *earlier)
{
    const ArchProduct *p;
    const char *name;
    std::string was;
    std::string now;
    size_t told = 0;
    std::vector<bool> counted;
    size_t more = 0;

    for (const EarlierName &e : earlier->found) {
        p = productAt(list, e.product);
        if (p->recorded == RECORDED_DONE || p->recorded == RECORDED_DONE_NOW) {
            continue;
        }
        if (told == EARLIER_TOLD) {
            // A product with several earlier names counts once.
            counted.resize(list->count);
            more += counted[e.product] ? 0 : 1;
            counted[e.product] = true;
            continue;
        }
        told++;
        name = productName(list, p);
        was = std::string(out_root) + "/" + e.out_name;
        now = std::string(out_root) + "/" + std::string(name + p->out_start, p->out_len);
        if (e.out_name.size() == p->out_len &&
            memcmp(e.out_name.data(), name + p->out_start, p->out_len) == 0) {
            fprintf(stderr,
                    "fts_cam_dump_all: %s was extracted before as %s, into %s; it is extracted "
                    "again, under this name.\n",
                    quoteName(name, p->name_len, false).c_str(),
                    quoteName(e.name.data(), e.name.size(), false).c_str(),
                    quoteName(now.data(), now.size(), false).c_str());
        } else if (e.name == name) {
            fprintf(stderr,
                    "fts_cam_dump_all: %s was extracted before into %s; its output is now %s, "
                    "and the earlier one is left as it is.\n",
                    quoteName(name, p->name_len, false).c_str(),
                    quoteName(was.data(), was.size(), false).c_str(),
                    quoteName(now.data(), now.size(), false).c_str());
        } else {
            fprintf(stderr,
                    "fts_cam_dump_all: %s was extracted before as %s, into %s; its output is now "
                    "%s, and the earlier one is left as it is.\n",
                    quoteName(name, p->name_len, false).c_str(),
                    quoteName(e.name.data(), e.name.size(), false).c_str(),
                    quoteName(was.data(), was.size(), false).c_str(),
                    quoteName(now.data(), now.size(), false).c_str());
        }
    }
    if (more > 0) {
        fprintf(stderr,
                "fts_cam_dump_all: %zu more products were extracted before under other names.\n",
                more);
    }
}

// Close what openJournal opened.
void closeJournal(Journal *j)
{
    if (j->fd >= 0) {
        close(j->fd);
        j->fd = -1;
    }
    if (j->lock_fd >= 0) {
        close(j->lock_fd);
        j->lock_fd = -1;
    }
}

// Take the state folder's lock, exclusive (to change the record) or
// shared (to read it as it stands).  Returns 0, or -1 after a message.
int lockJournal(Journal *j, bool exclusive)
{
    while (flock(j->lock_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            fprintf(stderr, "fts_cam_dump_all: cannot lock %s/%s: %s.\n", STATE_DIR, LOCK_FILE,
                    strerror(errno));
            return -1;
        }
    }
    return 0;
}

void unlockJournal(Journal *j)
{
    flock(j->lock_fd, LOCK_UN);
}

// Read the lines appended to the record since it was last read (the lock
// held) and note what they say of the products of `list`.  Only whole
// lines are taken; the read goes on from the end of the last one.  Returns
// 0, or -1 after a message.
int readNewLines(Journal *j, const ArchiveState *st, ProductList *list)
{
    Scanner sc;
    StatusLine l;
    const char *line;
    size_t len;
    uint64_t next;
    int r;

    if (followRecords(j, st, false) != 0) {
        return -1;
    }
    startScan(&sc, j->fd, j->cursor);
    while ((r = nextLine(&sc, &line, &len, &next)) == 1) {
        if (!(j->cursor == 0 && headOf(line, len) != Head::Earlier) &&
            parseRecordLine(line, len, &l) == LINE_OK) {
            applyLine(j, list, l);
        }
        j->cursor = next;
    }
    if (r < 0) {
        fprintf(stderr, "fts_cam_dump_all: %s cannot be read: %s.\n", RECORDS_PATH,
                strerror(errno));
        return -1;
    }
    j->reread = false;
    return 0;
}

// Append the record line `line` (newline included) to the record, in one
// write, the exclusive lock held.  A line cut short at the end (by a
// writer that was killed) is cut off first; a write that fails leaves
// nothing of it.  Returns 0, or -1 with errno set.
int appendLine(Journal *j, const ArchiveState *st, const std::string &line)
{
    int iret = -1;
    std::string text;
    struct stat sb;
    int64_t keep;
    ssize_t n;
    char c;
    int err;

    if (followRecords(j, st, true) != 0 || fstat(j->fd, &sb) != 0) {
        goto exit_func;
    }
    keep = sb.st_size;
    if (keep > 0 && (pread(j->fd, &c, 1, keep - 1) != 1 || c != '\n')) {
        keep = lastNewline(j->fd, (uint64_t)keep);
        if (keep < 0 || ftruncate(j->fd, keep) != 0) {
            goto exit_func;
        }
    }
    if (keep == 0) {
        text = JOURNAL_VERSION_LINE "\n";
    }
    text += line;
    do {
        n = write(j->fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)text.size()) {
        err = n < 0 ? errno : ENOSPC;
        if (ftruncate(j->fd, keep) != 0) {
            // What was written of it is cut off by the next writer.
        }
        errno = err;
        goto exit_func;
    }
    j->unsynced = true;
    iret = 0;

exit_func:
    return iret;
}

// Make the lines appended so far durable.  Returns 0, or -1 with errno set.
int syncJournal(Journal *j)
{
    if (!j->unsynced) {
        return 0;
    }
    if (fdatasync(j->fd) != 0) {
        return -1;
    }
    j->unsynced = false;
    return 0;
}

// Fold the record into status.txt and, with FOLD_RECORDS, into a new
// record (the exclusive lock held).  Returns 0, or -1 after a message.
int foldJournal(Journal *j, const ArchiveState *st, unsigned what)
{
    return fold(j, st, what, NULL, false, NULL);
}
