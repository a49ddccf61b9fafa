// The lines a run prints: progress on standard output (`dataset "<path>"
// was opened.`, `iPoints : <index>` and the stem), errors on standard error.
//
// Progress is gathered and written in pieces: at once on a terminal, else
// when 64 KiB have gathered, before an error line where both streams go to
// one file, and at the end of the run.  In a supervised run (supervise.cpp)
// the run never writes its progress itself: it puts the lines in a ring it
// shares with the supervising parent, which alone writes them to standard
// output.  Whatever ends the run, even in the middle of a write that a
// slow reader holds up, every line it printed therefore comes out once and
// whole: a write the run began could otherwise complete after the run was
// killed, with no one left to count it.  A run that is not supervised (the
// stages driven in-process by the tests, or a run whose child could not be
// started) prints through the C library's buffered standard output.
#include "main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Longest progress line; longer ones are cut (none of the tool's comes
// near: a dataset path or a 16-byte stem).
#define PROGRESS_LINE_MAX 512

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the shared record needs lock-free atomics");

// In the run: its record and its ends of the link, when it is supervised
// (g_run is null otherwise), and how far its lines had come when it last
// rang the bell.
static RunRecord *g_run = NULL;
static int g_bell_fd = -1;
static int g_answer_fd = -1;
static uint64_t g_rung = 0;

// Whether standard output is a terminal, where progress shows line by line.
static bool g_out_is_tty = false;

// Whether standard output and standard error are one file (`>log 2>&1`):
// -1 until known.
static int g_one_file = -1;

// Whether standard input, output and error are terminals: -1 until known.
static int g_is_terminal[3] = {-1, -1, -1};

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
    shared =
        mmap(NULL, sizeof(RunRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        iret = -1;
        goto exit_func;
    }
    link->shared = (RunRecord *)shared;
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
    // Its standard streams may have been given it since the parent looked.
    g_one_file = -1;
    g_is_terminal[0] = g_is_terminal[1] = g_is_terminal[2] = -1;
    g_out_is_tty = isatty(STDOUT_FILENO) == 1;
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

// Record the stage the run has reached (STAGE_), for the parent.
void setRunStage(int stage)
{
    if (g_run != NULL) {
        g_run->stage.store(stage, std::memory_order_release);
    }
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

// In the parent: write to `out_fd` the lines the run has put in the ring
// since the parent last took them, and answer the run if it waits.  The
// parent keeps its own count of what it took and reads the run's count
// once, bounded by the ring, so that a run that wrote nonsense there can
// have nothing written but bytes of its own ring.  After a write fails
// (standard output closed, a full disk), lines are dropped, as a stream
// would drop them.  Returns 0, or SERVE_OUTPUT_CLOSED the first time a
// write finds no one reading: the caller then ends the run as SIGPIPE
// would have, and calls this again, which answers the run.
int takeLines(RunLink *link, int out_fd)
{
    int iret = 0;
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
                iret = SERVE_OUTPUT_CLOSED;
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
    if (iret != SERVE_OUTPUT_CLOSED && link->shared->want_answer.exchange(0) != 0) {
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
// SERVE_GOING (call again, after looking at the runs if a signal came),
// SERVE_ENDED (the run closed its bell: it is over), or SERVE_OUTPUT_CLOSED
// (see takeLines).  Returns 0, or -1 when the wait itself failed or was
// interrupted, or `n` is not 0 to MAX_WORKERS.
int serveRuns(RunLink *const *links, const int *out_fds, int n, const sigset_t *wait_mask,
              const struct timespec *timeout, int *results)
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
        results[i] = SERVE_GOING;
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
            results[i] = SERVE_ENDED;
        }
        if (takeLines(links[i], out_fds[i]) == SERVE_OUTPUT_CLOSED) {
            results[i] = SERVE_OUTPUT_CLOSED;
        }
    }

exit_func:
    return iret;
}

// In the parent: serveRuns for one run.  Returns its result.
int serveRun(RunLink *link, int out_fd, const sigset_t *wait_mask)
{
    int result = SERVE_GOING;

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

// Write out the progress lines printed so far (in a supervised run, have
// the parent write them, and wait until it has).
void flushProgress()
{
    if (g_run != NULL) {
        awaitTaken(g_run->len.load(std::memory_order_relaxed));
    } else {
        fflush(stdout);
    }
}

// Print a progress line (printf's format) on standard output.
void progressf(const char *fmt, ...)
{
    va_list ap;
    char line[PROGRESS_LINE_MAX];
    uint64_t len;
    size_t at;
    size_t first;
    int n;

    va_start(ap, fmt);
    if (g_run == NULL) {
        vprintf(fmt, ap);
        va_end(ap);
        return;
    }
    n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if ((size_t)n >= sizeof(line)) {
        n = (int)sizeof(line) - 1;
    }
    len = g_run->len.load(std::memory_order_relaxed);
    if (len + (uint64_t)n > PROGRESS_RING_SIZE) {
        awaitTaken(len + (uint64_t)n - PROGRESS_RING_SIZE);
    }
    at = (size_t)(len % PROGRESS_RING_SIZE);
    first = PROGRESS_RING_SIZE - at < (size_t)n ? PROGRESS_RING_SIZE - at : (size_t)n;
    memcpy(g_run->buf + at, line, first);
    memcpy(g_run->buf, line + first, (size_t)n - first);
    // Counted after the copy: the parent never takes half a line.
    g_run->len.store(len + (uint64_t)n, std::memory_order_release);
    if (g_out_is_tty || len + (uint64_t)n - g_rung >= PROGRESS_BATCH) {
        ringBell();
    }
}

// Whether standard output and standard error lead to one file.
static bool oneFile()
{
    struct stat out;
    struct stat err;

    if (g_one_file < 0) {
        g_one_file = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                     out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    }
    return g_one_file == 1;
}

// The library's own reporter of failed calls, which reportAfterProgress
// calls in its place.
static H5E_auto2_t g_library_report = NULL;

// Where both streams lead to one file: the progress printed before goes
// first, then the library's report.
static herr_t reportAfterProgress(hid_t estack, void *data)
{
    flushProgress();
    return g_library_report != NULL ? g_library_report(estack, data) : 0;
}

// Where both streams lead to one file, have the HDF5 library's reports of
// failed calls, which it prints on standard error before the tool's own
// line, come after the progress printed before them too (see errorf).
void orderLibraryReports()
{
    H5E_auto2_t func = NULL;
    void *data = NULL;

    if (!oneFile() || H5Eget_auto2(H5E_DEFAULT, &func, &data) < 0 || func == NULL) {
        return;
    }
    g_library_report = func;
    H5Eset_auto2(H5E_DEFAULT, reportAfterProgress, data);
}

// Print the library's report of failed calls kept in `stack` on standard
// error, after the progress printed before it where both streams lead to
// one file.
void printLibraryReport(hid_t stack)
{
    if (oneFile()) {
        flushProgress();
    }
    H5Eprint2(stack, stderr);
}

// Whether the descriptor `fd` (standard output or error) is a terminal;
// asked once.
static bool isTerminal(int fd)
{
    if (fd < 0 || fd > 2) {
        return false;
    }
    if (g_is_terminal[fd] < 0) {
        g_is_terminal[fd] = isatty(fd) == 1;
    }
    return g_is_terminal[fd] == 1;
}

// The length of the UTF-8 sequence at `p` (of at most `left` bytes) that
// encodes a character a terminal shows, or 0 where the bytes there are not
// one: not valid UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut short)
// or a C1 control (U+0080 to U+009F, which terminals act on).
static size_t printableSequence(const unsigned char *p, size_t left)
{
    size_t len;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    size_t i;

    if (p[0] >= 0x20 && p[0] < 0x7f) {
        return 1;
    }
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        len = 2;
        if (p[0] == 0xc2) {
            low = 0xa0; // not C1 controls
        }
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        len = 3;
        low = p[0] == 0xe0 ? 0xa0 : 0x80;
        high = p[0] == 0xed ? 0x9f : 0xbf;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        len = 4;
        low = p[0] == 0xf0 ? 0x90 : 0x80;
        high = p[0] == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (len > left || p[1] < low || p[1] > high) {
        return 0;
    }
    for (i = 2; i < len; i++) {
        if (p[i] < 0x80 || p[i] > 0xbf) {
            return 0;
        }
    }
    return len;
}

// `text` as it may be shown on `fd`: where that is a terminal, each byte a
// terminal would act on rather than show (C0 controls, DEL, C1 controls,
// bytes that are not valid UTF-8) is written as \xHH, into `buf` (cut to
// fit, which 4 bytes per byte of text always do), which is returned; text
// for a pipe or a file is returned as it is, for scripts that parse it.
const char *shownText(const char *text, int fd, char *buf, size_t size)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t left = strlen(text);
    size_t at = 0;
    size_t len;

    if (!isTerminal(fd) || size == 0) {
        return text;
    }
    while (left > 0) {
        len = printableSequence(p, left);
        if (len == 0) {
            if (at + 4 >= size) {
                break;
            }
            snprintf(buf + at, size - at, "\\x%02X", *p);
            at += 4;
            len = 1;
        } else {
            if (at + len >= size) {
                break;
            }
            memcpy(buf + at, p, len);
            at += len;
        }
        p += len;
        left -= len;
    }
    buf[at] = '\0';
    return buf;
}

// Print an error line (printf's format) on standard error.  Where both
// streams lead to one file (a combined log), the progress printed before
// goes first, so that the line before an error is the point it concerns.
void errorf(const char *fmt, ...)
{
    va_list ap;

    if (oneFile()) {
        flushProgress();
    }
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}
