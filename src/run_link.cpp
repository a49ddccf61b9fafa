// The link between a run and the parent that supervises it
// (supervise.cpp).  In a supervised run the run never writes its progress
// lines itself: it puts them in a ring it shares with the parent, which
// alone writes them to standard output.  Whatever ends the run, even in the
// middle of a write that a slow reader holds up, every line it printed
// therefore comes out once and whole: a write the run began could otherwise
// complete after the run was killed, with no one left to count it.
#include "run_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the shared record needs lock-free atomics");

// In the run: its record and its ends of the link, when it is supervised
// (g_run is null otherwise), and how far its lines had come when it last
// rang the bell.
static RunRecord *g_run = NULL;
static int g_bell_fd = -1;
static int g_answer_fd = -1;
static uint64_t g_rung = 0;

// Close whichever of the link's pipe ends are open.
static void closePipes(RunLink *link)
{
    int *fds[] = {&link->bell[0], &link->bell[1], &link->answer[0], &link->answer[1]};
    size_t i;

    for (i = 0; i < sizeof(fds) / sizeof(fds[0]); i++) {
        if (*fds[i] >= 0) {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
}

// No file made ahead in `run`'s record, and no point reached.
static void clearAhead(RunRecord *run)
{
    int i;

    run->ahead_at.store(-1, std::memory_order_relaxed);
    for (i = 0; i < AHEAD_ENTRIES; i++) {
        run->ahead[i].point.store(-1, std::memory_order_relaxed);
        run->ahead[i].made.store(0, std::memory_order_relaxed);
        run->ahead[i].name[0] = '\0';
    }
}

// Make the link for a run about to be started: the shared record, zero-
// filled, and both pipes.  The record is not passed on at fork but to its
// own run (startWorker lets it through for that one fork), so that where
// several runs go at once none can write into another's.  Returns 0, or
// -1 with nothing left open.
int openRunLink(RunLink *link)
{
    int iret = 0;
    void *shared = MAP_FAILED;

    link->shared = NULL;
    link->bell[0] = link->bell[1] = -1;
    link->answer[0] = link->answer[1] = -1;
    link->taken = 0;
    link->dropping = false;
    link->out_errno = 0;
    link->started.tv_sec = 0;
    link->started.tv_nsec = 0;
    link->started_exactly = link->started;
    shared =
        mmap(NULL, sizeof(RunRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        iret = -1;
        goto exit_func;
    }
    link->shared = (RunRecord *)shared;
    link->shared->failed_stage.store(-1, std::memory_order_relaxed);
    clearAhead(link->shared);
    if (madvise(shared, sizeof(RunRecord), MADV_DONTFORK) != 0 ||
        pipe2(link->bell, O_CLOEXEC) != 0 || pipe2(link->answer, O_CLOEXEC) != 0) {
        iret = -1;
        goto exit_func;
    }

exit_func:
    if (iret != 0) {
        closeRunLink(link);
    }
    return iret;
}

// Make a link used by a run that has ended ready for the next run: the
// same shared record, emptied, and new pipes.  Returns 0, or -1 with the
// pipes closed.
int renewRunLink(RunLink *link)
{
    int iret = 0;
    RunRecord *run = link->shared;

    closePipes(link);
    run->stage.store(STAGE_START, std::memory_order_relaxed);
    run->want_answer.store(0, std::memory_order_relaxed);
    run->len.store(0, std::memory_order_relaxed);
    run->written.store(0, std::memory_order_relaxed);
    run->images.store(0, std::memory_order_relaxed);
    run->bytes.store(0, std::memory_order_relaxed);
    run->write_error.store(0, std::memory_order_relaxed);
    run->memory_allowance.store(0, std::memory_order_relaxed);
    run->failed_stage.store(-1, std::memory_order_relaxed);
    clearAhead(run);
    link->taken = 0;
    link->dropping = false;
    link->out_errno = 0;
    if (pipe2(link->bell, O_CLOEXEC) != 0 || pipe2(link->answer, O_CLOEXEC) != 0) {
        closePipes(link);
        iret = -1;
    }
    return iret;
}

// Release whatever of the link this side still holds.
void closeRunLink(RunLink *link)
{
    closePipes(link);
    if (link->shared != NULL) {
        munmap(link->shared, sizeof(RunRecord));
        link->shared = NULL;
    }
}

// In the run, once started: keep its ends of the link (it rings the bell
// and reads the answers) and send its progress lines there from now on.
void attachRunLink(RunLink *link)
{
    close(link->bell[0]);
    link->bell[0] = -1;
    close(link->answer[1]);
    link->answer[1] = -1;
    g_run = link->shared;
    g_bell_fd = link->bell[1];
    g_answer_fd = link->answer[0];
    g_rung = 0;
    g_run->stage.store(STAGE_START, std::memory_order_relaxed);
}

// In the parent, once the run is started: keep its ends of the link, which
// never block it (a run that never reads its answers cannot hold it up).
void watchRunLink(RunLink *link)
{
    close(link->bell[1]);
    link->bell[1] = -1;
    close(link->answer[0]);
    link->answer[0] = -1;
    fcntl(link->bell[0], F_SETFL, O_NONBLOCK);
    fcntl(link->answer[1], F_SETFL, O_NONBLOCK);
}

// The stage the run recorded last; for its parent.
int runStage(const RunLink *link)
{
    return link->shared->stage.load(std::memory_order_acquire);
}

// In the parent: the stage at which the run failed, as it noted it
// (noteRunFailed); else the stage it has reached.
int runFailedStage(const RunLink *link)
{
    int stage = link->shared->failed_stage.load(std::memory_order_relaxed);

    return stage >= 0 ? stage : runStage(link);
}

// In the run: note that it failed at the stage it has reached, which the
// stages of its closing then follow.
void noteRunFailed()
{
    if (g_run != NULL) {
        g_run->failed_stage.store(g_run->stage.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
    }
}

// Record the stage the run has reached (STAGE_), for the parent.
void setRunStage(int stage)
{
    if (g_run != NULL) {
        g_run->stage.store(stage, std::memory_order_release);
    }
}

// In the run: a writer ahead is about to make the file `name` of point
// `point` (entry `entry` of the record, 0 to AHEAD_ENTRIES - 1), if no
// file of that name is there, for the parent to remove should the run be
// ended by a signal before it gets there.
// Async-signal-safe, as the three after it.
void noteAheadMaking(int entry, int32_t point, const char *name)
{
    size_t len;

    if (g_run == NULL || entry < 0 || entry >= AHEAD_ENTRIES) {
        return;
    }
    len = strnlen(name, AHEAD_ENTRY_NAME - 1);
    g_run->ahead[entry].point.store(-1, std::memory_order_relaxed);
    g_run->ahead[entry].made.store(0, std::memory_order_relaxed);
    memcpy(g_run->ahead[entry].name, name, len);
    g_run->ahead[entry].name[len] = '\0';
    g_run->ahead[entry].point.store(point, std::memory_order_release);
}

// In the run: the writer made the file of entry `entry` (no file of its
// name was there).
void noteAheadMade(int entry)
{
    if (g_run != NULL && entry >= 0 && entry < AHEAD_ENTRIES) {
        g_run->ahead[entry].made.store(1, std::memory_order_release);
    }
}

// In the run: the file of entry `entry` is gone (or is the dump's now).
void noteAheadGone(int entry)
{
    if (g_run != NULL && entry >= 0 && entry < AHEAD_ENTRIES) {
        g_run->ahead[entry].point.store(-1, std::memory_order_release);
    }
}

// In the run: the dump is at point `point`; files made for it and before it
// are its own.
void noteRunAt(int32_t point)
{
    if (g_run != NULL) {
        g_run->ahead_at.store(point, std::memory_order_release);
    }
}

// Whether the file `name` of the directory open at `dir_fd` is a regular
// file made since `since` (its birth, or where the file system keeps none,
// its last change), or with `strictly`, after it.
static bool madeSince(int dir_fd, const char *name, const struct timespec *since, bool strictly)
{
    struct statx st;
    const struct statx_timestamp *t;

    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_CTIME, &st) !=
            0 ||
        (st.stx_mask & STATX_TYPE) == 0 || !S_ISREG(st.stx_mode)) {
        return false;
    }
    t = (st.stx_mask & STATX_BTIME) != 0 ? &st.stx_btime : &st.stx_ctime;
    if (t->tv_sec != since->tv_sec) {
        return t->tv_sec > since->tv_sec;
    }
    return strictly ? t->tv_nsec > (uint32_t)since->tv_nsec
                    : t->tv_nsec >= (uint32_t)since->tv_nsec;
}

// In the parent, once the run has ended by a signal: remove the files its
// record names as made ahead of the point it was at, each a regular file
// of the output directory open at `dir_fd` itself (a name with no slash,
// not "." or "..") made since the run started; then forget them.  A file
// of that name that was there before is the dump's, which it never
// reached: it is born before the run's start on the fine clock.  So a file
// the writer is only about to make must be born after that; one it made
// (that it made is noted a moment after), since the start on the coarse
// clock, which a file of the run's, stamped coarsely, cannot precede.
// (Where the run ended within that moment, in the first tick of the coarse
// clock, a file of the run's is left.)
void removeRunAhead(RunLink *link, int dir_fd)
{
    RunRecord *run = link->shared;
    int32_t at = run->ahead_at.load(std::memory_order_acquire);
    char name[AHEAD_ENTRY_NAME];
    int32_t point;
    bool made;
    int i;

    for (i = 0; i < AHEAD_ENTRIES && dir_fd >= 0; i++) {
        point = run->ahead[i].point.load(std::memory_order_acquire);
        if (point < 0 || point <= at) {
            continue;
        }
        memcpy(name, run->ahead[i].name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        if (name[0] == '\0' || strchr(name, '/') != NULL || strcmp(name, ".") == 0 ||
            strcmp(name, "..") == 0) {
            continue;
        }
        made = run->ahead[i].made.load(std::memory_order_acquire) != 0;
        if (!madeSince(dir_fd, name, made ? &link->started : &link->started_exactly, !made)) {
            continue;
        }
        unlinkat(dir_fd, name, 0);
    }
    clearAhead(run);
}

// In the run: count one image of `bytes` bytes as written, for the parent.
void noteImageWritten(uint64_t bytes)
{
    if (g_run != NULL) {
        g_run->images.fetch_add(1, std::memory_order_relaxed);
        g_run->bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

// In the parent: the images, and their bytes, the run has counted so far.
uint64_t runImages(const RunLink *link)
{
    return link->shared->images.load(std::memory_order_relaxed);
}

uint64_t runBytes(const RunLink *link)
{
    return link->shared->bytes.load(std::memory_order_relaxed);
}

// In the run: note the error (errno) with which an image could not be
// written; the first one is kept, for the parent.
void noteWriteError(int err)
{
    int none = 0;

    if (g_run != NULL && err != 0) {
        g_run->write_error.compare_exchange_strong(none, err, std::memory_order_relaxed);
    }
}

// In the parent: the error the run noted for an image it could not write,
// 0 if none.
int runWriteError(const RunLink *link)
{
    return link->shared->write_error.load(std::memory_order_relaxed);
}

// In the run: note the memory the run may take beyond what it held when it
// was bounded (limitRunMemory), for the parent to tell a run that ran out
// of it.
void noteMemoryAllowance(uint64_t bytes)
{
    if (g_run != NULL) {
        g_run->memory_allowance.store(bytes, std::memory_order_relaxed);
    }
}

// In the parent: the memory the run said it may take, 0 if it said none.
uint64_t runMemoryAllowance(const RunLink *link)
{
    return link->shared->memory_allowance.load(std::memory_order_relaxed);
}

// In the parent: write to `out_fd` the lines the run has put in the ring
// since the parent last took them, and answer the run if it waits.  The
// parent keeps its own count of what it took and reads the run's count
// once, bounded by the ring, so that a run that wrote nonsense there can
// have nothing written but bytes of its own ring.  After a write fails
// (standard output closed, a full disk), lines are dropped, as a stream
// would drop them.  Returns ServeResult::Going, or OutputClosed the first
// time a write finds no one reading: the caller then ends the run as SIGPIPE
// would have, and calls this again, which answers the run.
ServeResult takeLines(RunLink *link, int out_fd)
{
    ServeResult iret = ServeResult::Going;
    uint64_t len = link->shared->len.load(std::memory_order_acquire);
    uint64_t pos = link->taken;
    size_t at;
    size_t piece;
    ssize_t n;
    char answer = 1;

    if (len < pos) {
        len = pos;
    }
    if (len - pos > PROGRESS_RING_SIZE) {
        pos = len - PROGRESS_RING_SIZE;
    }
    while (pos < len && !link->dropping) {
        at = (size_t)(pos % PROGRESS_RING_SIZE);
        piece = PROGRESS_RING_SIZE - at;
        if (piece > len - pos) {
            piece = (size_t)(len - pos);
        }
        n = write(out_fd, link->shared->buf + at, piece);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            link->dropping = true;
            link->out_errno = n < 0 ? errno : EIO;
            if (n < 0 && errno == EPIPE) {
                iret = ServeResult::OutputClosed;
            }
            break;
        }
        pos += (uint64_t)n;
    }
    link->taken = len;
    link->shared->written.store(len, std::memory_order_release);
    // Not yet the answer the run may wait for, the first time no one
    // reads: the caller ends the run first (as SIGPIPE would have), so
    // that it cannot go on and end as if its lines had gone out.
    if (iret != ServeResult::OutputClosed && link->shared->want_answer.exchange(0) != 0) {
        n = write(link->answer[1], &answer, 1);
        (void)n; // a full pipe already holds answers enough
    }
    return iret;
}

// In the parent: wait until one of the `n` runs of `links` rings its bell
// or ends, or a signal in `wait_mask`'s complement arrives, or `timeout`
// (if not null) has passed, and take the lines of each run that rang,
// writing them to its `out_fds` entry.  With no run (`n` 0), only the
// signal or the time ends the wait.  Sets results[i] for each run:
// ServeResult::Going, Ended or OutputClosed (see takeLines).  Returns 0, or -1 when the wait itself
// failed or was interrupted, or `n` is not 0 to MAX_WORKERS.
int serveRuns(RunLink *const *links, const int *out_fds, int n, const sigset_t *wait_mask,
              const struct timespec *timeout, ServeResult *results)
{
    int iret = 0;
    struct pollfd pfds[MAX_WORKERS];
    char rings[256];
    ssize_t n_read;
    int i;

    if (n < 0 || n > MAX_WORKERS) {
        iret = -1;
        goto exit_func;
    }
    for (i = 0; i < n; i++) {
        pfds[i].fd = links[i]->bell[0];
        pfds[i].events = POLLIN;
        pfds[i].revents = 0;
        results[i] = ServeResult::Going;
    }
    if (ppoll(pfds, (nfds_t)n, timeout, wait_mask) < 0) {
        iret = -1;
        goto exit_func;
    }
    for (i = 0; i < n; i++) {
        if (pfds[i].revents == 0) {
            continue;
        }
        do {
            n_read = read(links[i]->bell[0], rings, sizeof(rings));
        } while (n_read > 0 || (n_read < 0 && errno == EINTR));
        if (n_read == 0) {
            results[i] = ServeResult::Ended;
        }
        if (takeLines(links[i], out_fds[i]) == ServeResult::OutputClosed) {
            results[i] = ServeResult::OutputClosed;
        }
    }

exit_func:
    return iret;
}

// In the parent: serveRuns for one run.  Returns its result.
ServeResult serveRun(RunLink *link, int out_fd, const sigset_t *wait_mask)
{
    ServeResult result = ServeResult::Going;

    serveRuns(&link, &out_fd, 1, wait_mask, NULL, &result);
    return result;
}

// In the run: ask the parent to take the lines gathered so far.
static void ringBell()
{
    char ring = 1;
    ssize_t n;

    do {
        n = write(g_bell_fd, &ring, 1);
    } while (n < 0 && errno == EINTR);
    g_rung = g_run->len.load(std::memory_order_relaxed);
}

// In the run: wait until the parent has taken its lines up to byte `upto`
// (counted from the run's start).  The wish is made known before the count
// is looked at again, so that the parent's answer cannot be missed; a
// stale answer only has the count looked at once more.  Should the parent
// be gone, there is nothing to wait for.
static void awaitTaken(uint64_t upto)
{
    char answer;
    ssize_t n;

    while (g_run->written.load(std::memory_order_acquire) < upto) {
        g_run->want_answer.store(1, std::memory_order_seq_cst);
        if (g_run->written.load(std::memory_order_seq_cst) >= upto) {
            break;
        }
        ringBell();
        n = read(g_answer_fd, &answer, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
}

// In the run: whether it is linked to a parent (supervised).
bool runLinked()
{
    return g_run != NULL;
}

// In a linked run: put a whole line of `len` bytes in the ring (waiting
// for the parent to make room where it is full), and ring the bell at
// once with `at_once`, else when PROGRESS_BATCH bytes have gathered.
void putRunLine(const char *line, size_t len, bool at_once)
{
    uint64_t had = g_run->len.load(std::memory_order_relaxed);
    size_t at;
    size_t first;

    if (had + (uint64_t)len > PROGRESS_RING_SIZE) {
        awaitTaken(had + (uint64_t)len - PROGRESS_RING_SIZE);
    }
    at = (size_t)(had % PROGRESS_RING_SIZE);
    first = PROGRESS_RING_SIZE - at < len ? PROGRESS_RING_SIZE - at : len;
    memcpy(g_run->buf + at, line, first);
    memcpy(g_run->buf, line + first, len - first);
    // Counted after the copy: the parent never takes half a line.
    g_run->len.store(had + (uint64_t)len, std::memory_order_release);
    if (at_once || had + (uint64_t)len - g_rung >= PROGRESS_BATCH) {
        ringBell();
    }
}

// In a linked run: wait until the parent has taken every line put in the
// ring so far.
void awaitRunLines()
{
    awaitTaken(g_run->len.load(std::memory_order_relaxed));
}
