// The lines a run prints: progress on standard output (`dataset "<path>"
// was opened.`, `iPoints : <index>` and the stem), errors on standard error.
//
// Progress is gathered and written in pieces: at once on a terminal, else
// when 64 KiB have gathered, before an error line where both streams go to
// one file, and at the end of the run.  In a supervised run (supervise.cpp)
// the run never writes its progress itself: it puts the lines in the ring
// it shares with the supervising parent (run_link.cpp), which alone writes
// them to standard output.  A run that is not supervised (the stages driven
// in-process by the tests, or a run whose child could not be started)
// prints through the C library's buffered standard output.
#include "output.h"

#include "run_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

// Longest progress line; longer ones are cut (none of the tool's comes
// near: a dataset path or a 16-byte stem).
#define PROGRESS_LINE_MAX 512

// Whether standard output and standard error are one file (`>log 2>&1`):
// -1 until known.
static int g_one_file = -1;

// Whether standard input, output and error are terminals: -1 until known.
static int g_is_terminal[3] = {-1, -1, -1};

// Write out the progress lines printed so far (in a supervised run, have
// the parent write them, and wait until it has).
void flushProgress()
{
    if (runLinked()) {
        awaitRunLines();
    } else {
        fflush(stdout);
    }
}

// Print a progress line (printf's format) on standard output.
void progressf(const char *fmt, ...)
{
    va_list ap;
    char line[PROGRESS_LINE_MAX];
    int n;

    va_start(ap, fmt);
    if (!runLinked()) {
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
    putRunLine(line, (size_t)n, streamIsTerminal(STDOUT_FILENO));
}

// Whether standard output and standard error lead to one file.
bool outputsShareFile()
{
    struct stat out;
    struct stat err;

    if (g_one_file < 0) {
        g_one_file = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                     out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    }
    return g_one_file == 1;
}

// Whether the descriptor `fd` (standard output or error) is a terminal;
// asked once.
bool streamIsTerminal(int fd)
{
    if (fd < 0 || fd > 2) {
        return false;
    }
    if (g_is_terminal[fd] < 0) {
        g_is_terminal[fd] = isatty(fd) == 1;
    }
    return g_is_terminal[fd] == 1;
}

// Print an error line (printf's format) on standard error.  Where both
// streams lead to one file (a combined log), the progress printed before
// goes first, so that the line before an error is the point it concerns.
void errorf(const char *fmt, ...)
{
    va_list ap;

    if (outputsShareFile()) {
        flushProgress();
    }
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Forget what was found of the standard streams: a worker may have been
// given others since its parent looked.
void forgetStreamChecks()
{
    g_one_file = -1;
    g_is_terminal[0] = g_is_terminal[1] = g_is_terminal[2] = -1;
}
