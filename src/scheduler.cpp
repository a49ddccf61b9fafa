// Running the products of an archive run (fts_cam_dump_all): up to `jobs`
// workers at once, each a child process that runs one product exactly as
// fts_cam_dump runs it (runWorker, confined to its product and its work
// folder), its standard output and error going to the product's log.
//
// A product is claimed by making its work folder,
// OUT_ROOT/.fts_cam_dump_all/work/<hash of its output name> (claims.cpp): a
// claim that is there already belongs to another run on the same OUT_ROOT,
// and the product is left to it.  Its images are written there and its log
// beside it; once its run has ended the log is moved to OUT_ROOT/<name>.log
// and the work folder takes the place of OUT_ROOT/<name>/ in one step
// (place_output.cpp), so that an output folder never mixes two extractions
// and a crash leaves no half folder under the product's name.  The progress
// line on a terminal is drawn by progress_line.cpp.  The record follows the folder at once
// (journal.cpp): a product's status is withdrawn before its folder is
// replaced, and recorded right after, under the record's lock; status.txt
// is folded from the record a few seconds apart and at the end.
#include "scheduler.h"

#include "archive_list.h"
#include "archive_state.h"
#include "claims.h"
#include "exit_status.h"
#include "failure_note.h"
#include "global.h"
#include "journal.h"
#include "main.h"
#include "out_fts_point.h"
#include "place_output.h"
#include "product_path.h"
#include "progress_line.h"
#include "run_link.h"
#include "status_line.h"
#include "supervise.h"
#include "util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef RENAME_EXCHANGE
#endif

// Least time between two foldings of the record into status.txt while the
// run goes on, in seconds.
#define REFRESH_INTERVAL 2.0

// How long outputs that wait to be put in place (endProduct) may wait for
// the next batch, in seconds, and the most that wait at once; and how long
// lines appended to the record may wait to be made durable.
#define MOVE_WAIT 0.5
#define MOVE_BATCH 256
#define SYNC_WAIT 0.2

// How many times the last folding of the record took, at least, between two
// foldings (a large archive on a slow file system), so that folding takes
// a small share of the run.
#define FOLD_SHARE 50.0

namespace {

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
    double deadline; // when its run is ended for taking too long; 0: never
    bool timed_out;  // it was ended so
};

// A product whose status is withdrawn and whose output waits to be put in
// place (endProduct): its index, work folder, status and the cause of its
// failure.
struct Move {
    size_t product;
    std::string work;
    int status;
    std::string cause;
};

// The scheduler's state for one run.
struct Scheduler {
    const ArchiveState *st;
    Journal *journal;
    bool force;              // --force: products extracted before the run are extracted again
    const RunLimits *limits; // what one product's run may take
    double refresh_at;       // when status.txt may be folded again
    bool refresh_due;        // a product ended since it was folded last
    double sync_at;          // when the record's lines are to be made durable; 0: none waits
    std::vector<Move> moves; // outputs waiting to be put in place
    double moves_at;         // when they are put in place at the latest
    double fold_wait;        // least time between two foldings
    ProductList *list;
    RunTally *tally;
    Slot *slots;
    int nslots;
    int running;
    const char *out_root;
    ProgressLine line;  // the progress line on standard error
    std::string parent; // the last folder made below OUT_ROOT
};

} // namespace

// The product's name and work folder path for the worker about to be
// started.  The product list is not mapped in the worker (MADV_DONTFORK),
// so what the worker needs is copied here just before it starts.
static char g_child_name[65536];
static char g_child_dir[OUT_DIR_MAX];
static RunLimits g_child_limits;

// The default bound on the bytes of one product's images: OUTPUT_PER_BYTE
// times the product's size plus OUTPUT_BASE.  JPEG images do not compress,
// so a real product's images take about its own size; a stream that reads
// as far more than the file holds is malformed (chunks never written, read
// as the fill value), and would fill OUT_ROOT for every other product.
#define OUTPUT_PER_BYTE 16
#define OUTPUT_BASE_MIB 256
#define OUTPUT_BASE ((uint64_t)OUTPUT_BASE_MIB << 20)
#define TEXT_OF(n) #n
#define NUMBER_TEXT(n) TEXT_OF(n)

uint64_t defaultOutputLimit(uint64_t product_size)
{
    if (product_size > (UINT64_MAX - OUTPUT_BASE) / OUTPUT_PER_BYTE) {
        return UINT64_MAX;
    }
    return OUTPUT_PER_BYTE * product_size + OUTPUT_BASE;
}

// The least time between two foldings of the record after one that took
// `took` seconds.
static double foldWait(double took)
{
    return took * FOLD_SHARE > MOVE_WAIT ? took * FOLD_SHARE : MOVE_WAIT;
}

// A message on standard error, below the progress line.
static void note(Scheduler *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void note(Scheduler *s, const char *fmt, ...)
{
    va_list ap;

    clearProgressLine(&s->line);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Redraw the progress line when it is due (progressLineDue), with the
// images and bytes of the running products.
static void drawProgress(Scheduler *s, bool force)
{
    uint64_t images = 0;
    uint64_t bytes = 0;
    int i;

    if (!progressLineDue(&s->line, force)) {
        return;
    }
    for (i = 0; i < s->nslots; i++) {
        if (s->slots[i].pid > 0) {
            images += runImages(&s->slots[i].link);
            bytes += runBytes(&s->slots[i].link);
        }
    }
    drawProgressLine(&s->line, s->tally, images, bytes);
}

// Count the size of product `p` for the time left: as done (`done`: it
// ended, in whatever way), or as no longer to do (left to another run, or
// found extracted meanwhile).
static void countBytes(Scheduler *s, const ArchProduct *p, bool done)
{
    uint64_t size = p->size > 0 ? (uint64_t)p->size : 0;

    if (done) {
        s->tally->done_bytes += size;
    } else {
        s->tally->todo_bytes -= size < s->tally->todo_bytes ? size : s->tally->todo_bytes;
    }
}

// Product `p` ends failed without a worker (its line already said why).
static void failUnstarted(Scheduler *s, ArchProduct *p)
{
    p->state = PRODUCT_ENDED;
    p->status = STATUS_FAILED;
    s->tally->done++;
    s->tally->failed++;
    countBytes(s, p, true);
}

// In the worker (its log already its standard output and error, every
// other descriptor of the parent's closed but its ends of the link): run
// the product as fts_cam_dump runs it.  Never returns.
static void runChild()
{
    char out_dir[OUT_DIR_MAX];
    int status;
    struct stat sb;

    status = checkRunArgs(g_child_name, g_child_dir, out_dir);
    if (g_child_limits.output == OUTPUT_LIMIT_BYTES) {
        setOutputLimit(g_child_limits.output_bytes, " (--max-bytes)");
    } else if (g_child_limits.output == OUTPUT_LIMIT_DEFAULT) {
        setOutputLimit(
            defaultOutputLimit(stat(g_child_name, &sb) == 0 && sb.st_size > 0 ? (uint64_t)sb.st_size
                                                                              : 0),
            " (" NUMBER_TEXT(OUTPUT_PER_BYTE) " times the product's size plus " NUMBER_TEXT(
                OUTPUT_BASE_MIB) " MiB; --max-bytes sets it)");
    }
    if (status == STATUS_OK) {
        status = runWorker(g_child_name, out_dir, true);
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

// Whether product `p`, just claimed, was extracted with 0 as it is now by
// another run, as the record's new lines tell: since this run began, or
// before it unless --force.  Its output folder must be there.  The record
// is read under its lock, shared: a run that ends a product records it
// before it lets go of the claim, under the same lock held exclusive.
static bool doneMeanwhile(Scheduler *s, ArchProduct *p)
{
    struct stat out;
    std::string out_name;
    bool read;

    if (lockJournal(s->journal, false) != 0) {
        return false;
    }
    read = readNewLines(s->journal, s->st, s->list) == 0;
    unlockJournal(s->journal);
    if (!read ||
        !(p->recorded == RECORDED_DONE_NOW || (!s->force && p->recorded == RECORDED_DONE))) {
        return false;
    }
    out_name.assign(productName(s->list, p) + p->out_start, p->out_len);
    return fstatat(s->st->root_fd, out_name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(out.st_mode);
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
    SuperviseResult started;

    if (claimWork(s->st, work) != 0) {
        if (errno == EEXIST) {
            note(s, "fts_cam_dump_all: %s is being extracted by another run on %s; left to it.\n",
                 quoteName(pname, p->name_len, false).c_str(), s->out_root);
            p->state = PRODUCT_CLAIMED;
            s->tally->claimed++;
            countBytes(s, p, false);
        } else {
            note(s, "fts_cam_dump_all: %s: cannot make its work folder: %s.\n",
                 quoteName(pname, p->name_len, false).c_str(), strerror(errno));
            failUnstarted(s, p);
        }
        goto exit_func;
    }
    // Another run may have ended the product since the record was read
    // (after which it let go of its claim): then it is not extracted again.
    if (doneMeanwhile(s, p)) {
        unlinkat(wfd, work.c_str(), AT_REMOVEDIR);
        p->state = PRODUCT_SKIPPED;
        p->status = STATUS_OK;
        s->tally->skipped++;
        countBytes(s, p, false);
        goto exit_func;
    }
    // Readable too, for the line that names the product should it fail.
    log_fd = openat(wfd, log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    n = snprintf(g_child_dir, sizeof(g_child_dir), "%s/%s/work/%s", s->out_root, STATE_DIR,
                 work.c_str());
    if (log_fd < 0 || n < 0 || (size_t)n >= sizeof(g_child_dir)) {
        note(s, "fts_cam_dump_all: %s: cannot write its log: %s.\n",
             quoteName(pname, p->name_len, false).c_str(),
             log_fd < 0 ? strerror(errno) : "path too long");
        unlinkat(wfd, log.c_str(), 0);
        unlinkat(wfd, work.c_str(), AT_REMOVEDIR);
        failUnstarted(s, p);
        goto exit_func;
    }
    memcpy(g_child_name, pname, (size_t)p->name_len + 1);
    g_child_limits = *s->limits;

    // A link that cannot be renewed keeps its record, released at the end.
    if (slot->used && renewRunLink(&slot->link) != 0) {
        started = SuperviseResult::NoWorker;
    } else {
        slot->used = true;
        started = startWorker(&slot->link, log_fd, &pid);
    }
    if (started == SuperviseResult::Child) {
        runChild();
    }
    if (started != SuperviseResult::Started) {
        // Not started: the claim is given back.
        unlinkat(wfd, log.c_str(), 0);
        unlinkat(wfd, work.c_str(), AT_REMOVEDIR);
        iret = started == SuperviseResult::Stopped ? START_STOPPED : START_LATER;
        goto exit_func;
    }
    slot->pid = pid;
    slot->bell_closed = false;
    slot->product = i;
    slot->log_fd = log_fd;
    log_fd = -1;
    snprintf(slot->work, sizeof(slot->work), "%s", work.c_str());
    slot->timed_out = false;
    slot->deadline = s->limits->timeout > 0 ? monotonicSeconds() + s->limits->timeout : 0;
    s->running++;
    iret = START_RUNNING;

exit_func:
    if (log_fd >= 0) {
        close(log_fd);
        log_fd = -1;
    }
    return iret;
}

// The output path of product `p` below OUT_ROOT as the user named it, with
// `suffix` (".log" for its log), for messages.
static std::string outputPath(Scheduler *s, const ArchProduct *p, const char *suffix)
{
    std::string path = std::string(s->out_root) + "/" +
                       std::string(productName(s->list, p) + p->out_start, p->out_len) + suffix;
    return quoteName(path.data(), path.size(), false);
}

// Lines appended to the record are made durable within SYNC_WAIT.
static void appended(Scheduler *s)
{
    if (s->sync_at == 0) {
        s->sync_at = monotonicSeconds() + SYNC_WAIT;
    }
}

// Put the output of product `p` (its work folder `work`, with its log) in
// place and record its status, the record's exclusive lock held.  *status
// becomes 40 where the output could not be put in place, with *cause
// saying why; what is left to remove of the old output is named in *old.
// Returns 0, or the error (errno) that kept the record from saying it.
static int moveAndRecord(Scheduler *s, ArchProduct *p, const char *work, int *status,
                         std::string *cause, std::string *old)
{
    const char *pname = productName(s->list, p);
    std::string out(pname + p->out_start, p->out_len);
    const char *what = "";
    int err = putInPlace(s->st, &s->parent, work, out, old, &what);

    if (err != 0) {
        *status = STATUS_FAILED;
        *cause = std::string(what) + " (" + strerror(err) + ")";
    }
    p->status = (int16_t)*status;
    if (appendLine(s->journal, s->st, formatRecordLine(p, pname)) != 0) {
        return errno != 0 ? errno : EIO;
    }
    appended(s);
    return 0;
}

// Count product `p` as ended with `status` once its end is recorded (or
// could not be: `record_err`, with `kept` where its earlier output stayed
// in place), remove what is left of its old output (`old`, which lets go
// of its claim), and name it on standard error with `cause` if it failed.
static void settleProduct(Scheduler *s, ArchProduct *p, int status, const std::string &cause,
                          const std::string &old, int record_err, bool kept)
{
    const char *pname = productName(s->list, p);

    if (record_err != 0) {
        note(s, "fts_cam_dump_all: %s: its status could not be recorded in %s/%s/records: %s%s.\n",
             quoteName(pname, p->name_len, false).c_str(), s->out_root, STATE_DIR,
             strerror(record_err), kept ? "; its earlier output is left in place" : "");
        s->tally->unrecorded++;
    }
    p->recorded =
        record_err == 0 && status == STATUS_OK ? (uint8_t)RECORDED_DONE : (uint8_t)RECORDED_NONE;
    if (!old.empty()) {
        removeTree(s->st->work_fd, old.c_str());
    }
    p->state = PRODUCT_ENDED;
    p->status = (int16_t)status;
    s->tally->done++;
    countBytes(s, p, true);
    s->refresh_due = true;
    if (status != STATUS_OK) {
        s->tally->failed++;
        note(s, "fts_cam_dump_all: %s: status %d: %s; see %s\n",
             quoteName(pname, p->name_len, false).c_str(), status, cause.c_str(),
             outputPath(s, p, ".log").c_str());
    }
}

// Product `p` has ended with `status` (`cause` saying why it failed), its
// output in the work folder `work`: record it and put the output in place,
// under the record's exclusive lock.  Where the record's last line for it
// says 0 (an extraction again, --force or a changed product), that status
// is withdrawn first, by a line saying 40; the output then waits (with the
// claim) for flushMoves, which makes the withdrawals durable and folds
// them into status.txt, a batch at a time, before the folders are
// exchanged.  Where the withdrawal cannot be written, nothing is put in
// place: the earlier output stays with its line, and this one goes.
static void endProduct(Scheduler *s, ArchProduct *p, const char *work, int status,
                       std::string cause)
{
    Journal *j = s->journal;
    std::string old;
    int err;

    if (lockJournal(j, true) != 0) {
        err = errno;
        dropWork(s->st, work);
        settleProduct(s, p, STATUS_FAILED, "its status could not be recorded", "", err, true);
        return;
    }
    // What the record says of it now, with other runs' lines (a take-over).
    readNewLines(j, s->st, s->list);
    if (p->recorded == RECORDED_NONE) {
        err = moveAndRecord(s, p, work, &status, &cause, &old);
        unlockJournal(j);
        settleProduct(s, p, status, cause, old, err, false);
        return;
    }
    p->status = STATUS_FAILED;
    err = appendLine(j, s->st, formatRecordLine(p, productName(s->list, p))) != 0 ? errno : 0;
    unlockJournal(j);
    if (err != 0) {
        dropWork(s->st, work);
        settleProduct(s, p, STATUS_FAILED,
                      std::string("its status could not be withdrawn (") + strerror(err) + ")", "",
                      err, true);
        return;
    }
    appended(s);
    p->recorded = RECORDED_NONE;
    if (s->moves.empty()) {
        s->moves_at = monotonicSeconds() + s->fold_wait;
    }
    s->moves.push_back(Move{(size_t)(p - productAt(s->list, 0)), work, status, cause});
}

// Put the outputs that wait in place (endProduct): under the record's
// exclusive lock, make their withdrawals durable, fold the record into
// status.txt (which then says 40 of each, not the 0 of the folder about to
// go), then exchange each folder and record its status.
static void flushMoves(Scheduler *s)
{
    Journal *j = s->journal;
    std::vector<std::string> olds(s->moves.size());
    std::vector<int> errs(s->moves.size(), 0);
    double t0 = monotonicSeconds();
    int err = 0;
    size_t i;

    if (s->moves.empty()) {
        return;
    }
    if (lockJournal(j, true) != 0) {
        err = errno;
    } else if (syncJournal(j) != 0) {
        err = errno;
        unlockJournal(j);
    }
    if (err != 0) {
        for (Move &m : s->moves) {
            dropWork(s->st, m.work.c_str());
            settleProduct(s, productAt(s->list, m.product), STATUS_FAILED,
                          std::string("its status could not be withdrawn (") + strerror(err) + ")",
                          "", err, true);
        }
        s->moves.clear();
        return;
    }
    s->sync_at = 0;
    if (foldJournal(j, s->st, FOLD_STATUS) != 0) {
        // status.txt still says 0 of the earlier outputs: they stay, and
        // these extractions go (the record says 40 of them).
        unlockJournal(j);
        for (Move &m : s->moves) {
            dropWork(s->st, m.work.c_str());
            settleProduct(s, productAt(s->list, m.product), STATUS_FAILED,
                          "status.txt could not be written, so its earlier output stays in place",
                          "", 0, true);
        }
        s->moves.clear();
        return;
    }
    s->fold_wait = foldWait(monotonicSeconds() - t0);
    for (i = 0; i < s->moves.size(); i++) {
        Move &m = s->moves[i];
        errs[i] = moveAndRecord(s, productAt(s->list, m.product), m.work.c_str(), &m.status,
                                &m.cause, &olds[i]);
    }
    unlockJournal(j);
    for (i = 0; i < s->moves.size(); i++) {
        Move &m = s->moves[i];
        settleProduct(s, productAt(s->list, m.product), m.status, m.cause, olds[i], errs[i], false);
    }
    s->moves.clear();
    // status.txt was just folded: the next folding, at the latest, says how
    // these ended.
    s->refresh_at =
        monotonicSeconds() + (s->fold_wait > REFRESH_INTERVAL ? s->fold_wait : REFRESH_INTERVAL);
}

// Once the worker of `slot` has ended as `end` says: complete its log as
// fts_cam_dump would have (the progress lines it did not write, and where
// a signal ended it, the lines that say so, or where it took longer than
// --timeout and was ended for it, the line that says that), find the cause
// should it have failed, and end the product (endProduct).
static void finishProduct(Scheduler *s, Slot *slot, const WorkerEnd *end)
{
    ArchProduct *p = productAt(s->list, slot->product);
    const char *pname = productName(s->list, p);
    int status = STATUS_FAILED;
    int image_errno = runWriteError(&slot->link);
    int log_errno = 0;
    std::string cause;
    char timeout[64];
    std::string why;
    int dir_fd = -1;

    if (slot->timed_out) {
        snprintf(timeout, sizeof(timeout), "%g", s->limits->timeout);
        why = std::string("[ERROR] the run took longer than ") + timeout +
              " s (--timeout) and was ended " + stageWords(runStage(&slot->link)) + ".";
    }
    // The product's folder, for the files a worker ended by a signal made
    // ahead of its point.
    if (WIFSIGNALED(end->wstatus)) {
        dir_fd = openat(s->st->work_fd, slot->work, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (reportWorkerEnd(&slot->link, end, slot->timed_out ? why.c_str() : NULL, dir_fd,
                        slot->log_fd, slot->log_fd, &status) == SuperviseResult::Signaled) {
        reportRunFailure(pname, slot->log_fd);
        status = STATUS_FAILED;
    }
    if (dir_fd >= 0) {
        close(dir_fd);
    }
    reportMemoryLimit(&slot->link, end, slot->log_fd);
    s->tally->images += runImages(&slot->link);
    s->tally->bytes += runBytes(&slot->link);
    if (status != STATUS_OK) {
        cause = logCause(slot->log_fd);
        log_errno = slot->link.out_errno;
    }
    if (close(slot->log_fd) != 0) {
        log_errno = errno;
        if (status == STATUS_OK) {
            cause = std::string("its log could not be written (") + strerror(errno) + ")";
        }
        status = STATUS_FAILED;
    }
    slot->log_fd = -1;
    if (status != STATUS_OK && cause.empty()) {
        if (log_errno == 0) {
            log_errno = probeWrite(s->st->work_fd, (std::string(slot->work) + ".probe").c_str());
        }
        cause = writeFailureCause(image_errno, log_errno);
    } else if (status != STATUS_OK && image_errno != 0) {
        cause += std::string(" (") + strerror(image_errno) + ")";
    }
    slot->pid = 0;
    s->running--;
    endProduct(s, p, slot->work, status, cause);
}

// Do what waits for its time, or with `all` whatever waits: the outputs
// to put in place (flushMoves), the record's lines to make durable, and
// the folding of status.txt, once a product has ended since the last one
// (status.txt can so be followed while the run goes on).
static void runDeferred(Scheduler *s, bool all)
{
    double t = monotonicSeconds();
    double t0;

    if (!s->moves.empty() && (all || t >= s->moves_at || s->moves.size() >= MOVE_BATCH)) {
        flushMoves(s);
    }
    if (s->sync_at != 0 && (all || t >= s->sync_at)) {
        if (syncJournal(s->journal) != 0) {
            note(s, "fts_cam_dump_all: %s/%s/records cannot be made durable: %s.\n", s->out_root,
                 STATE_DIR, strerror(errno));
        }
        s->sync_at = 0;
    }
    if (!all && s->refresh_due && t >= s->refresh_at) {
        t0 = monotonicSeconds();
        if (lockJournal(s->journal, true) == 0) {
            foldJournal(s->journal, s->st, FOLD_STATUS);
            unlockJournal(s->journal);
        }
        s->fold_wait = foldWait(monotonicSeconds() - t0);
        s->refresh_at = monotonicSeconds() +
                        (s->fold_wait > REFRESH_INTERVAL ? s->fold_wait : REFRESH_INTERVAL);
        s->refresh_due = false;
    }
}

// How long from now until runDeferred has something to do: into *ts, or
// returns false when nothing waits.
static bool deferredTimeout(const Scheduler *s, struct timespec *ts)
{
    double at = 0;
    double left;

    if (!s->moves.empty()) {
        at = s->moves_at;
    }
    if (s->sync_at != 0 && (at == 0 || s->sync_at < at)) {
        at = s->sync_at;
    }
    if (s->refresh_due && (at == 0 || s->refresh_at < at)) {
        at = s->refresh_at;
    }
    if (at == 0 && !s->refresh_due) {
        return false;
    }
    left = at - monotonicSeconds();
    if (left < 0) {
        left = 0;
    }
    ts->tv_sec = (time_t)left;
    ts->tv_nsec = (long)((left - (double)ts->tv_sec) * 1e9);
    return true;
}

// Where a running product's run is to be ended (--timeout) sooner than
// *ts from now (or than ever, where `timed` is false): how long until
// then, into *ts.  Returns whether it did.
static bool runDeadline(const Scheduler *s, bool timed, struct timespec *ts)
{
    double first = 0;
    double left;
    int i;

    for (i = 0; i < s->nslots; i++) {
        const Slot *slot = &s->slots[i];
        if (slot->pid > 0 && slot->deadline != 0 && !slot->timed_out &&
            (first == 0 || slot->deadline < first)) {
            first = slot->deadline;
        }
    }
    if (first == 0) {
        return false;
    }
    left = first - monotonicSeconds();
    if (left < 0) {
        left = 0;
    }
    if (timed && (double)ts->tv_sec + (double)ts->tv_nsec / 1e9 <= left) {
        return false;
    }
    ts->tv_sec = (time_t)left;
    ts->tv_nsec = (long)((left - (double)ts->tv_sec) * 1e9);
    return true;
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
    static ServeResult results[MAX_WORKERS];
    static Slot *listened[MAX_WORKERS];
    struct timespec timeout;
    bool timed;
    pid_t pid = -1;
    WorkerEnd end = {0, 0};
    int n = 0;
    AwaitResult ret;
    double now;
    double due;
    int i;

    for (i = 0; i < s->nslots; i++) {
        if (s->slots[i].pid > 0 && !s->slots[i].bell_closed) {
            listened[n] = &s->slots[i];
            links[n] = &s->slots[i].link;
            fds[n] = s->slots[i].log_fd;
            n++;
        }
    }
    // With no link left to listen to (workers that closed theirs but live
    // on), the wait is for their end (SIGCHLD) alone; and not past the time
    // something deferred is due, or a run is to be ended.
    timed = deferredTimeout(s, &timeout);
    timed = runDeadline(s, timed, &timeout) || timed;
    // Plain progress lines come on time, whatever the workers do.
    due = progressLineDueIn(&s->line);
    if (due >= 0 && (!timed || (double)timeout.tv_sec + (double)timeout.tv_nsec / 1e9 > due)) {
        timeout.tv_sec = (time_t)due;
        timeout.tv_nsec = (long)((due - (double)timeout.tv_sec) * 1e9);
        timed = true;
    }
    serveRuns(links, fds, n, wait_mask, timed ? &timeout : NULL, results);
    for (i = 0; i < n; i++) {
        if (results[i] == ServeResult::Ended) {
            listened[i]->bell_closed = true;
        }
        // A log no one can write any more ends its run as fts_cam_dump's
        // closed standard output does.
        if (results[i] == ServeResult::OutputClosed) {
            kill(listened[i]->pid, SIGPIPE);
            takeLines(&listened[i]->link, listened[i]->log_fd);
        }
    }
    // Runs that took longer than --timeout are ended outright.
    now = monotonicSeconds();
    for (i = 0; i < s->nslots; i++) {
        Slot *slot = &s->slots[i];
        if (slot->pid > 0 && slot->deadline != 0 && now >= slot->deadline && !slot->timed_out) {
            slot->timed_out = true;
            kill(slot->pid, SIGKILL);
        }
    }
    while ((ret = reapWorker(-1, false, &pid, &end)) == AwaitResult::Ended) {
        for (i = 0; i < s->nslots; i++) {
            if (s->slots[i].pid == pid) {
                finishProduct(s, &s->slots[i], &end);
                break;
            }
        }
    }
    if (ret == AwaitResult::Failed && s->running > 0) {
        note(s, "fts_cam_dump_all: waitid() failure: %s.\n", strerror(errno));
        end.wstatus = SIGKILL;
        end.peak_bytes = 0;
        for (i = 0; i < s->nslots; i++) {
            if (s->slots[i].pid > 0) {
                finishProduct(s, &s->slots[i], &end);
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
// are waited for.  Each product's end goes to the record `journal` as it
// comes, and status.txt is folded from it a few seconds apart.  With
// `force`, products extracted before the run are extracted again; each
// product's run takes at most what `limits` allow.  Counts
// go to *tally.  Returns ARCH_OK, or ARCH_FAILED after its message when
// the run could not go on.
int runProducts(const ArchiveState *st, Journal *journal, ProductList *list, const char *out_root,
                int jobs, bool force, const RunLimits *limits, double progress_every,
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
    s.journal = journal;
    s.force = force;
    s.limits = limits;
    s.refresh_at = 0;
    s.refresh_due = false;
    s.sync_at = 0;
    s.moves_at = 0;
    s.fold_wait = MOVE_WAIT;
    s.list = list;
    s.tally = tally;
    s.nslots = jobs;
    s.running = 0;
    s.out_root = out_root;
    // Each worker keeps its share of the CPUs busy (writers, decoders): so
    // many workers at once as there are CPUs run one thread each.
    int cpus = usableCpus();
    setCpuShare(cpus / jobs > 1 ? cpus / jobs : 1);
    startProgressLine(&s.line, progress_every);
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
        } else if (productAt(list, k)->size > 0) {
            tally->todo_bytes += (uint64_t)productAt(list, k)->size;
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
                failUnstarted(&s, p);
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
        runDeferred(&s, false);
        drawProgress(&s, false);
    }
    runDeferred(&s, true);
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
