// The lines a run prints: progress on standard output (`dataset "<path>"
// was opened.`, `iPoints : <index>` and the stem), errors on standard error.
//
// Progress is gathered and written in pieces: at once on a terminal, else
// when 64 KiB have gathered, before an error line where both streams go to
// one file, and at the end of the run.  In a supervised run (supervise.cpp)
// the lines gathered lie in a record shared with the supervising parent,
// which writes out whatever the run printed and did not write, should the
// run die: every line printed reaches standard output, once and whole,
// whatever ends the run.  A run that is not supervised (the stages driven
// in-process by the tests, or a run whose child could not be started)
// prints through the C library's buffered standard output.
#include "main.h"

#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Size of the buffer of progress lines shared with the supervising parent.
#define PROGRESS_BUFFER_SIZE 65536

// Longest progress line; longer ones are cut (none of the tool's comes
// near: a dataset path or a 16-byte stem).
#define PROGRESS_LINE_MAX 512

// The record a run shares with its supervising parent, in a shared mapping
// made before the child is started: the stage the run has reached, so that
// a signal can be told in its context, and the run's progress lines not yet
// written to standard output: bytes [written, len) of `buf`, whole lines
// only.  Only the run writes it; the parent reads it once the run has
// ended, and trusts none of it beyond the bounds of `buf`.
// The run also counts the images it has written and their bytes, for
// fts_cam_dump_all's progress line.
struct RunRecord {
    std::atomic<int> stage;
    std::atomic<size_t> len;
    std::atomic<size_t> written;
    std::atomic<uint64_t> images;
    std::atomic<uint64_t> bytes;
    char buf[PROGRESS_BUFFER_SIZE];
};
static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the shared record needs lock-free atomics");

// The record of this run, when it is supervised; null otherwise.
static RunRecord *g_run = NULL;

// Whether standard output is a terminal, where progress shows line by line.
static bool g_out_is_tty = false;

// Whether standard output and standard error are one file (`>log 2>&1`):
// -1 until known.
static int g_one_file = -1;

// A shared record for a run about to be started, zero-filled; NULL when
// none can be mapped.
RunRecord *createRunRecord()
{
    void *shared =
        mmap(NULL, sizeof(RunRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return shared == MAP_FAILED ? NULL : (RunRecord *)shared;
}

// Unmap a record of createRunRecord.
void destroyRunRecord(RunRecord *run)
{
    munmap(run, sizeof(RunRecord));
}

// Empty a record for the next run to share it: no stage reached, no line
// gathered, no image counted.
void resetRunRecord(RunRecord *run)
{
    run->stage.store(STAGE_START, std::memory_order_relaxed);
    run->len.store(0, std::memory_order_relaxed);
    run->written.store(0, std::memory_order_relaxed);
    run->images.store(0, std::memory_order_relaxed);
    run->bytes.store(0, std::memory_order_relaxed);
}

// In the supervised child: from now on, progress lines go to `run`.  Where
// standard output and error lead is found again, as the child may have been
// given streams of its own.
void attachRunRecord(RunRecord *run)
{
    g_run = run;
    g_run->stage.store(STAGE_START, std::memory_order_relaxed);
    g_out_is_tty = isatty(STDOUT_FILENO) == 1;
    g_one_file = -1;
}

// Count one image of `bytes` bytes as written, for the parent.
void noteImageWritten(uint64_t bytes)
{
    if (g_run != NULL) {
        g_run->images.fetch_add(1, std::memory_order_relaxed);
        g_run->bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

// The images, and their bytes, that the run sharing `run` has counted.
uint64_t runImages(const RunRecord *run)
{
    return run->images.load(std::memory_order_relaxed);
}

uint64_t runBytes(const RunRecord *run)
{
    return run->bytes.load(std::memory_order_relaxed);
}

// The stage the run recorded last; for its parent once it has ended.
int runStage(const RunRecord *run)
{
    return run->stage.load(std::memory_order_acquire);
}

// Record the stage the run has reached (STAGE_), for the parent.
void setRunStage(int stage)
{
    if (g_run != NULL) {
        g_run->stage.store(stage, std::memory_order_release);
    }
}

// Write bytes [from, to) of the run's buffer, whole lines, to standard
// output, in pieces of at most PIPE_BUF bytes that end at a line's end,
// advancing `written` after each.  A pipe takes such a piece whole or not
// at all, so a run killed inside a blocked write has written no part of
// it, and the parent writes it again, whole; only a kill in the few
// instructions between a write's return and the store of the count could
// have a piece written twice.  A failed write drops the rest, as a stream
// would; then both counts start again from 0 (`len` first, so that the
// parent, whenever the run dies, never sees more to write than there is).
static void writeLines(RunRecord *run)
{
    size_t len = run->len.load(std::memory_order_relaxed);
    size_t pos = run->written.load(std::memory_order_relaxed);
    size_t end;
    ssize_t n;

    while (pos < len) {
        end = len - pos > PIPE_BUF ? pos + PIPE_BUF : len;
        if (end < len) {
            while (end > pos + 1 && run->buf[end - 1] != '\n') {
                end--;
            }
        }
        n = write(STDOUT_FILENO, run->buf + pos, end - pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pos += (size_t)n;
        run->written.store(pos, std::memory_order_release);
    }
    run->len.store(0, std::memory_order_release);
    run->written.store(0, std::memory_order_release);
}

// In the parent, once the run has ended: write the progress lines it
// printed and did not write, to `fd` (where the run's standard output
// led).  The record is read once and its counts bounded by the buffer, so
// that a run that wrote nonsense into them can have nothing but its own
// lines written.
void drainProgress(RunRecord *run, int fd)
{
    size_t len = run->len.load(std::memory_order_acquire);
    size_t pos = run->written.load(std::memory_order_acquire);
    ssize_t n;

    if (len > sizeof(run->buf)) {
        len = sizeof(run->buf);
    }
    while (pos < len) {
        n = write(fd, run->buf + pos, len - pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pos += (size_t)n;
    }
    run->len.store(0, std::memory_order_relaxed);
    run->written.store(0, std::memory_order_relaxed);
}

// Write out the progress lines printed so far.
void flushProgress()
{
    if (g_run != NULL) {
        writeLines(g_run);
    } else {
        fflush(stdout);
    }
}

// Print a progress line (printf's format) on standard output.
void progressf(const char *fmt, ...)
{
    va_list ap;
    char line[PROGRESS_LINE_MAX];
    size_t len;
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
    if (len + (size_t)n > sizeof(g_run->buf)) {
        writeLines(g_run);
        len = 0;
    }
    memcpy(g_run->buf + len, line, (size_t)n);
    // Counted after the copy: the parent never writes half a line.
    g_run->len.store(len + (size_t)n, std::memory_order_release);
    if (g_out_is_tty) {
        writeLines(g_run);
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
