// Running the products of an archive run (fts_cam_dump_all): up to `jobs`
// workers at once, each a child process that runs one product exactly as
// fts_cam_dump runs it (runWorker, confined to its product and its work
// folder), its standard output and error going to the product's log.
//
// A product is claimed by making its work folder,
// OUT_ROOT/.fts_cam_dump_all/work/<hash of its output name>: a claim that
// is there already belongs to another run on the same OUT_ROOT, and the
// product is left to it.  Its images are written there and its log beside
// it; once its run has ended the log is moved to OUT_ROOT/<name>.log and
// the work folder takes the place of OUT_ROOT/<name>/ in one step, so that
// an output folder never mixes two extractions and a crash leaves no half
// folder under the product's name.
#include "main.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// Least time between two redraws of the progress line, in seconds.
#define REDRAW_INTERVAL 0.1

// One worker slot: the link to its worker (made once, renewed for each
// product), the worker's process id (0 while the slot is free), whether
// the worker has closed its end of the link (it is ending), its product
// and its log.
struct Slot {
    RunLink link;
    bool linked;
    bool used;
    bool bell_closed;
    pid_t pid;
    size_t product;
    int log_fd;
    char work[40];
};

// The scheduler's state for one run.
struct Scheduler {
    const ArchiveState *st;
    ProductList *list;
    RunTally *tally;
    Slot *slots;
    int nslots;
    int running;
    const char *out_root;
    bool tty;           // standard error is a terminal: draw the progress line
    bool drawn;         // the progress line is on the screen
    double start;       // when the run began
    double last_draw;   // when the line was drawn last
    std::string parent; // the last folder made below OUT_ROOT
};

// The product's name and work folder path for the worker about to be
// started.  The product list is not mapped in the worker (MADV_DONTFORK),
// so what the worker needs is copied here just before it starts.
static char g_child_name[65536];
static char g_child_dir[OUT_DIR_MAX];

// Seconds of the monotonic clock.
static double now()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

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

// The end mark of a product: the line its record will hold, left beside
// the claims (<work name>.ended) from the moment its output is in place
// until status.txt and the record hold it, so that a run taking over from
// a run that was lost before it could write them (--take-over) need not
// extract the product again.
#define END_MARK ".ended"

// Whether a name in the work folder is an end mark.
bool isEndMark(const char *name)
{
    size_t len = strlen(name);
    size_t mark = strlen(END_MARK);

    return len > mark && strcmp(name + len - mark, END_MARK) == 0;
}

// Leave the end mark of product `p`, whose run has ended.  Only a help to
// a run that takes over: a mark that cannot be written is passed over.
static void markEnd(Scheduler *s, const ArchProduct *p, const char *pname, const char *work)
{
    std::string mark = std::string(work) + END_MARK;
    std::string line = formatRecordLine(p, pname);
    int fd = openat(s->st->work_fd, mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written;

    if (fd < 0) {
        return;
    }
    written = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    if (close(fd) != 0) {
        written = false;
    }
    fd = -1;
    if (!written) {
        unlinkat(s->st->work_fd, mark.c_str(), 0);
    }
}

// Take the end that an earlier run, now over, marked for product `p`:
// when the mark is there and names the product as it is now (same output
// name, size, modification time and inode), the product counts as ended
// in this run with the status it ended with.  Returns whether it was taken.
static bool takeEnd(Scheduler *s, ArchProduct *p, const char *pname, const std::string &work)
{
    bool iret = false;
    std::string mark = work + END_MARK;
    char buf[2 * 65536 + 256];
    StatusLine l;
    ssize_t n;
    int fd = openat(s->st->work_fd, mark.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0) {
        goto exit_func;
    }
    n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n <= 0 || buf[n - 1] != '\n' || parseRecordLine(buf, (size_t)n - 1, &l) != LINE_OK ||
        l.name != pname || l.out_name.size() != p->out_len ||
        memcmp(l.out_name.data(), pname + p->out_start, p->out_len) != 0 || l.size != p->size ||
        l.mtime_sec != p->mtime_sec || l.mtime_nsec != p->mtime_nsec || l.ino != p->ino) {
        goto exit_func;
    }
    p->state = PRODUCT_ENDED;
    p->status = (int16_t)l.status;
    s->tally->done++;
    if (l.status != STATUS_OK) {
        s->tally->failed++;
    }
    iret = true;

exit_func:
    return iret;
}

// Remove the end marks of the products that ended in this run, once
// status.txt and the record hold them.
void clearEndMarks(const ArchiveState *st, const ProductList *list)
{
    const ArchProduct *p;
    const char *pname;
    size_t i;

    for (i = 0; i < list->count; i++) {
        p = productAt(list, i);
        if (p->state == PRODUCT_ENDED) {
            pname = productName(list, p);
            std::string mark = workName(pname + p->out_start, p->out_len) + END_MARK;
            unlinkat(st->work_fd, mark.c_str(), 0);
        }
    }
}

// Clear the progress line if it is on the screen, for a message to follow.
static void clearLine(Scheduler *s)
{
    if (s->drawn) {
        fputs("\r\033[K", stderr);
        s->drawn = false;
    }
}

// A message on standard error, below the progress line.
static void note(Scheduler *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void note(Scheduler *s, const char *fmt, ...)
{
    va_list ap;

    clearLine(s);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Bytes as people read them: B, kB, MB, GB (powers of 1000).
static std::string bytesText(uint64_t bytes)
{
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB"};
    double v = (double)bytes;
    size_t u = 0;
    char buf[32];

    while (v >= 1000.0 && u + 1 < sizeof(units) / sizeof(units[0])) {
        v /= 1000.0;
        u++;
    }
    snprintf(buf, sizeof(buf), u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

// Redraw the progress line on a terminal, at most every REDRAW_INTERVAL
// unless `force`: products done of the total, failures, images and bytes
// written (those of running products included), rate and time left.
static void drawProgress(Scheduler *s, bool force)
{
    double t = now();
    double elapsed = t - s->start;
    size_t todo = s->tally->total - s->tally->skipped - s->tally->claimed;
    double rate = elapsed > 0 ? (double)s->tally->done / elapsed : 0;
    uint64_t images = s->tally->images;
    uint64_t bytes = s->tally->bytes;
    char left[32] = "";
    int i;

    if (!s->tty || (!force && t - s->last_draw < REDRAW_INTERVAL)) {
        return;
    }
    s->last_draw = t;
    for (i = 0; i < s->nslots; i++) {
        if (s->slots[i].pid > 0) {
            images += runImages(&s->slots[i].link);
            bytes += runBytes(&s->slots[i].link);
        }
    }
    if (rate > 0 && todo >= s->tally->done) {
        snprintf(left, sizeof(left), ", %.0f s left", (double)(todo - s->tally->done) / rate);
    }
    fprintf(stderr,
            "\r%zu/%zu products, %zu failed, %" PRIu64 " images, %s, %.1f products/s%s\033[K",
            s->tally->done + s->tally->skipped, s->tally->total, s->tally->failed, images,
            bytesText(bytes).c_str(), rate, left);
    s->drawn = true;
}

// Make the folders on the way to the output name below OUT_ROOT (the last
// one made is remembered: products come sorted).  Returns 0 or -1.
static int makeParents(Scheduler *s, const char *out, size_t len)
{
    size_t end = len;

    while (end > 0 && out[end - 1] != '/') {
        end--;
    }
    if (end == 0 || (s->parent.size() == end && memcmp(s->parent.data(), out, end) == 0)) {
        return 0;
    }
    if (makeFolders(s->st->root_fd, out, end) != 0) {
        return -1;
    }
    s->parent.assign(out, end);
    return 0;
}

// Put the work folder `work` (with its log beside it) in place of the
// output folder `out` and its log, once the product's run has ended: the
// log moved, the folder exchanged with the old one in one step (or moved
// where there is none, or where the file system cannot exchange, the old
// one moved aside first), and the old one removed.  Returns 0, or -1 after
// a message.
static int putInPlace(Scheduler *s, const char *work, const std::string &out, const char *pname)
{
    int iret = 0;
    int root = s->st->root_fd;
    int wfd = s->st->work_fd;
    std::string work_log = std::string(work) + ".log";
    std::string old = std::string(work) + ".old";
    std::string out_log = out + ".log";

    if (makeParents(s, out.data(), out.size()) != 0 ||
        renameat(wfd, work_log.c_str(), root, out_log.c_str()) != 0) {
        goto failed;
    }
    if (renameat2(wfd, work, root, out.c_str(), RENAME_EXCHANGE) == 0) {
        removeTree(wfd, work);
        goto exit_func;
    }
    if (errno == ENOENT) {
        if (renameat(wfd, work, root, out.c_str()) != 0) {
            goto failed;
        }
        goto exit_func;
    }
    if (renameat(root, out.c_str(), wfd, old.c_str()) != 0 ||
        renameat(wfd, work, root, out.c_str()) != 0) {
        goto failed;
    }
    removeTree(wfd, old.c_str());
    goto exit_func;

failed:
    note(s, "fts_cam_dump_all: %s: cannot move its output into place (%s): %s.\n",
         quoteName(pname, strlen(pname), false).c_str(), out.c_str(), strerror(errno));
    iret = -1;

exit_func:
    return iret;
}

// In the worker (its log already its standard output and error, every
// other descriptor of the parent's closed but its ends of the link): run
// the product as fts_cam_dump runs it.  Never returns.
static void runChild()
{
    char out_dir[OUT_DIR_MAX];
    int status;

    status = checkRunArgs(g_child_name, g_child_dir, out_dir);
    if (status == STATUS_OK) {
        status = runWorker(g_child_name, out_dir);
    }
    // The library's shutdown frees, page by page, state this process
    // shares with its parent (a copy of each page on the way) only for the
    // process to end: a quarter of a small product's time.  After a run
    // that ended with 0 and left no object of the library open it has
    // nothing to report, so the worker ends without it, and without waiting
    // for the parent to write its progress lines first: nothing follows
    // them, and the parent takes them from the ring once the worker has
    // ended.  After any other run the worker closes and shuts down as in
    // fts_cam_dump, whose messages (or crash) at that point belong to the
    // product's log.
    if (status == STATUS_OK && H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) == 0) {
        _exit(STATUS_OK);
    }
    closeWorker();
    clearGlobal();
    exit(status);
}

// What startProduct did.
#define START_RUNNING 0 // the worker runs in the slot
#define START_SETTLED 1 // nothing runs: the product was left or failed
#define START_LATER 2   // no worker could be started now: try again later
#define START_STOPPED 3 // a stop request came

// Claim product `i` and start its worker in `slot`.
static int startProduct(Scheduler *s, size_t i, Slot *slot)
{
    int iret = START_SETTLED;
    ArchProduct *p = productAt(s->list, i);
    const char *pname = productName(s->list, p);
    std::string work = workName(pname + p->out_start, p->out_len);
    std::string log = work + ".log";
    int wfd = s->st->work_fd;
    int log_fd = -1;
    pid_t pid = -1;
    int n;
    int ret;

    // Taking over, a product the earlier run ended is not extracted again.
    if (s->st->take_over && takeEnd(s, p, pname, work)) {
        goto exit_func;
    }
    ret = mkdirat(wfd, work.c_str(), 0777);
    if (ret != 0 && errno == EEXIST && s->st->take_over) {
        // The claim of a run that is over: what it left goes, and the
        // product is claimed anew.
        removeTree(wfd, log.c_str());
        removeTree(wfd, (work + ".old").c_str());
        removeTree(wfd, work.c_str());
        ret = mkdirat(wfd, work.c_str(), 0777);
    }
    if (ret != 0) {
        if (errno == EEXIST) {
            note(s, "fts_cam_dump_all: %s is being extracted by another run on %s; left to it.\n",
                 quoteName(pname, p->name_len, false).c_str(), s->out_root);
            p->state = PRODUCT_CLAIMED;
            s->tally->claimed++;
        } else {
            note(s, "fts_cam_dump_all: %s: cannot make its work folder: %s.\n",
                 quoteName(pname, p->name_len, false).c_str(), strerror(errno));
            p->state = PRODUCT_ENDED;
            p->status = STATUS_FAILED;
            s->tally->done++;
            s->tally->failed++;
        }
        goto exit_func;
    }
    log_fd = openat(wfd, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    n = snprintf(g_child_dir, sizeof(g_child_dir), "%s/%s/work/%s", s->out_root, STATE_DIR,
                 work.c_str());
    if (log_fd < 0 || n < 0 || (size_t)n >= sizeof(g_child_dir)) {
        note(s, "fts_cam_dump_all: %s: cannot write its log: %s.\n",
             quoteName(pname, p->name_len, false).c_str(),
             log_fd < 0 ? strerror(errno) : "path too long");
        unlinkat(wfd, log.c_str(), 0);
        unlinkat(wfd, work.c_str(), AT_REMOVEDIR);
        p->state = PRODUCT_ENDED;
        p->status = STATUS_FAILED;
        s->tally->done++;
        s->tally->failed++;
        goto exit_func;
    }
    memcpy(g_child_name, pname, (size_t)p->name_len + 1);

    // A link that cannot be renewed keeps its record, released at the end.
    if (slot->used && renewRunLink(&slot->link) != 0) {
        ret = SUPERVISE_NO_WORKER;
    } else {
        slot->used = true;
        ret = startWorker(&slot->link, log_fd, &pid);
    }
    if (ret == SUPERVISE_CHILD) {
        runChild();
    }
    if (ret != SUPERVISE_STARTED) {
        // Not started: the claim is given back.
        unlinkat(wfd, log.c_str(), 0);
        unlinkat(wfd, work.c_str(), AT_REMOVEDIR);
        iret = ret == SUPERVISE_STOPPED ? START_STOPPED : START_LATER;
        goto exit_func;
    }
    slot->pid = pid;
    slot->bell_closed = false;
    slot->product = i;
    slot->log_fd = log_fd;
    log_fd = -1;
    snprintf(slot->work, sizeof(slot->work), "%s", work.c_str());
    s->running++;
    iret = START_RUNNING;

exit_func:
    if (log_fd >= 0) {
        close(log_fd);
        log_fd = -1;
    }
    return iret;
}

// Once the worker of `slot` has ended with `wstatus`: complete its log as
// fts_cam_dump would have (the progress lines it did not write, and where
// a signal ended it, the lines that say so), put its output in place and
// record its status.
static void finishProduct(Scheduler *s, Slot *slot, int wstatus)
{
    ArchProduct *p = productAt(s->list, slot->product);
    const char *pname = productName(s->list, p);
    std::string out(pname + p->out_start, p->out_len);
    int status = STATUS_FAILED;

    if (reportWorkerEnd(&slot->link, wstatus, slot->log_fd, slot->log_fd, &status) ==
        SUPERVISE_SIGNALED) {
        reportRunFailure(pname, slot->log_fd);
        status = STATUS_FAILED;
    }
    s->tally->images += runImages(&slot->link);
    s->tally->bytes += runBytes(&slot->link);
    if (close(slot->log_fd) != 0) {
        note(s, "fts_cam_dump_all: %s: its log could not be written: %s.\n",
             quoteName(pname, p->name_len, false).c_str(), strerror(errno));
        status = STATUS_FAILED;
    }
    slot->log_fd = -1;
    slot->pid = 0;
    s->running--;
    if (putInPlace(s, slot->work, out, pname) != 0) {
        status = STATUS_FAILED;
    }
    p->state = PRODUCT_ENDED;
    p->status = status;
    markEnd(s, p, pname, slot->work);
    s->tally->done++;
    if (status != STATUS_OK) {
        s->tally->failed++;
    }
}

// Write the running workers' progress lines to their logs until one of
// them ends or a signal comes, then finish the product of every worker that
// has ended.  A worker that has closed its end of the link is ending: it
// is no longer listened to, and its end (SIGCHLD) awaited.  Returns 0, or
// -1 when no worker can be waited for (each running product then fails).
static int serveWorkers(Scheduler *s, const sigset_t *wait_mask)
{
    static RunLink *links[MAX_WORKERS];
    static int fds[MAX_WORKERS];
    static int results[MAX_WORKERS];
    static Slot *listened[MAX_WORKERS];
    pid_t pid = -1;
    int wstatus = 0;
    int n = 0;
    int ret;
    int i;

    for (i = 0; i < s->nslots; i++) {
        if (s->slots[i].pid > 0 && !s->slots[i].bell_closed) {
            listened[n] = &s->slots[i];
            links[n] = &s->slots[i].link;
            fds[n] = s->slots[i].log_fd;
            n++;
        }
    }
    serveRuns(links, fds, n, wait_mask, results);
    for (i = 0; i < n; i++) {
        if (results[i] == SERVE_ENDED) {
            listened[i]->bell_closed = true;
        }
        // A log no one can write any more ends its run as fts_cam_dump's
        // closed standard output does.
        if (results[i] == SERVE_OUTPUT_CLOSED) {
            kill(listened[i]->pid, SIGPIPE);
            takeLines(&listened[i]->link, listened[i]->log_fd);
        }
    }
    while ((ret = reapWorker(-1, false, &pid, &wstatus)) == AWAIT_ENDED) {
        for (i = 0; i < s->nslots; i++) {
            if (s->slots[i].pid == pid) {
                finishProduct(s, &s->slots[i], wstatus);
                break;
            }
        }
    }
    if (ret == AWAIT_FAILED && s->running > 0) {
        note(s, "fts_cam_dump_all: waitid() failure: %s.\n", strerror(errno));
        for (i = 0; i < s->nslots; i++) {
            if (s->slots[i].pid > 0) {
                finishProduct(s, &s->slots[i], SIGKILL);
            }
        }
        return -1;
    }
    return 0;
}

// Run every pending product of the (sorted) list, with its output below
// `out_root` (as the command line gave it), `jobs` at once, in name
// order, until all have ended or a stop request (a signal passed on to the
// workers) has come: then no further product is started and those running
// are waited for.  Counts go to *tally.  Returns ARCH_OK, or ARCH_FAILED
// after its message when the run could not go on.
int runProducts(const ArchiveState *st, ProductList *list, const char *out_root, int jobs,
                RunTally *tally)
{
    int iret = ARCH_OK;
    Scheduler s;
    size_t next = 0;
    int i;
    int ret;
    Slot *free_slot;
    sigset_t wait_mask;

    memset(tally, 0, sizeof(*tally));
    tally->total = list->count;
    s.st = st;
    s.list = list;
    s.tally = tally;
    s.nslots = jobs;
    s.running = 0;
    s.out_root = out_root;
    s.tty = isatty(STDERR_FILENO) == 1;
    s.drawn = false;
    s.start = now();
    s.last_draw = 0;
    s.slots = (Slot *)calloc((size_t)jobs, sizeof(Slot));
    if (s.slots == NULL) {
        fprintf(stderr, "fts_cam_dump_all: no memory for %d workers.\n", jobs);
        iret = ARCH_FAILED;
        goto exit_func;
    }
    for (i = 0; i < jobs; i++) {
        s.slots[i].log_fd = -1;
        if (openRunLink(&s.slots[i].link) != 0) {
            fprintf(stderr, "fts_cam_dump_all: no memory for %d workers.\n", jobs);
            iret = ARCH_FAILED;
            goto exit_func;
        }
        s.slots[i].linked = true;
    }
    for (size_t k = 0; k < list->count; k++) {
        if (productAt(list, k)->state == PRODUCT_SKIPPED) {
            tally->skipped++;
        }
    }
    s.out_root = out_root;

    while (next < list->count || s.running > 0) {
        while (s.running < jobs && next < list->count && stopSignal() == 0) {
            if (productAt(list, next)->state != PRODUCT_PENDING) {
                next++;
                continue;
            }
            free_slot = NULL;
            for (i = 0; i < jobs && free_slot == NULL; i++) {
                if (s.slots[i].pid == 0) {
                    free_slot = &s.slots[i];
                }
            }
            ret = startProduct(&s, next, free_slot);
            if (ret == START_LATER && s.running > 0) {
                break;
            }
            if (ret == START_LATER) {
                ArchProduct *p = productAt(list, next);
                note(&s, "fts_cam_dump_all: %s: no process can be started for it: %s.\n",
                     quoteName(productName(list, p), p->name_len, false).c_str(), strerror(errno));
                p->state = PRODUCT_ENDED;
                p->status = STATUS_FAILED;
                tally->done++;
                tally->failed++;
            }
            if (ret == START_STOPPED) {
                break;
            }
            next++;
        }
        if (s.running == 0) {
            if (stopSignal() != 0 || next >= list->count) {
                break;
            }
            continue;
        }
        workerWaitMask(&wait_mask);
        if (serveWorkers(&s, &wait_mask) != 0) {
            break;
        }
        drawProgress(&s, false);
    }
    // The last state stays on the screen until the closing line.
    drawProgress(&s, true);

exit_func:
    if (s.slots != NULL) {
        for (i = 0; i < jobs; i++) {
            if (s.slots[i].linked) {
                closeRunLink(&s.slots[i].link);
            }
        }
        free(s.slots);
        s.slots = NULL;
    }
    return iret;
}
