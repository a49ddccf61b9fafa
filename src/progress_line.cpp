// The progress of an archive run on standard error: products done of the
// total, failures, images and bytes written, rate and time left.  On a
// smart terminal one line, redrawn in place (at most every
// REDRAW_INTERVAL), cut to the terminal's width (read at the start and
// again after SIGWINCH), and cleared before any message; elsewhere (a
// file, a pipe, TERM=dumb: a batch job's log, say) a plain line now and
// then, so that a long run shows that it goes on.  The time left is the
// bytes of the products still to do at the rate at which the products
// done so far went.
#include "progress_line.h"

#include "util.h"

#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

// Least time between two redraws of the progress line, in seconds.
#define REDRAW_INTERVAL 0.1

// The terminal's width, in columns, once read (0: to be read again).
static volatile sig_atomic_t g_width = 0;

// The terminal was resized: its width is read again at the next redraw.
static void noteResize(int sig)
{
    (void)sig;
    g_width = 0;
}

// The terminal's width, in columns (80 where it cannot be told).
static int terminalWidth()
{
    struct winsize ws;

    if (g_width == 0) {
        g_width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    }
    return (int)g_width;
}

// Whether standard error is a smart terminal: a terminal, and TERM set to
// one that is not "dumb" (which cannot move the cursor back).
static bool smartTerminal()
{
    const char *term = getenv("TERM");

    return isatty(STDERR_FILENO) == 1 && term != NULL && term[0] != '\0' &&
           strcmp(term, "dumb") != 0;
}

// Whether the progress is a line redrawn in place on standard error (a
// smart terminal), which the closing lines are to clear.
bool progressLineInPlace()
{
    return smartTerminal();
}

// Start the progress of a run: a line redrawn in place on a smart
// terminal, elsewhere a plain line every `every` seconds (0: none).
void startProgressLine(ProgressLine *line, double every)
{
    struct sigaction sa;

    line->smart = smartTerminal();
    line->every = every;
    line->drawn = false;
    line->start = monotonicSeconds();
    line->last_draw = line->start;
    if (line->smart) {
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = noteResize;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, NULL);
        g_width = 0;
        terminalWidth();
    }
}

// Clear the progress line if it is on the screen, for a message to follow.
void clearProgressLine(ProgressLine *line)
{
    if (line->drawn) {
        fputs("\r\033[K", stderr);
        line->drawn = false;
    }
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

// Whether the progress is to be shown now: on a smart terminal at most
// every REDRAW_INTERVAL unless `force`; elsewhere every `every` seconds
// (`force` or not: the last state is in the closing line).  When it is,
// the caller draws it at once (drawProgressLine).
bool progressLineDue(ProgressLine *line, bool force)
{
    double t = monotonicSeconds();

    if (line->smart) {
        if (!force && t - line->last_draw < REDRAW_INTERVAL) {
            return false;
        }
    } else if (line->every <= 0 || t - line->last_draw < line->every) {
        return false;
    }
    line->last_draw = t;
    return true;
}

// Seconds until the next plain progress line is due (off a smart
// terminal), or -1 where none will be.
double progressLineDueIn(const ProgressLine *line)
{
    double left;

    if (line->smart || line->every <= 0) {
        return -1;
    }
    left = line->last_draw + line->every - monotonicSeconds();
    return left > 0 ? left : 0;
}

// Seconds as h:mm:ss.
static std::string clockText(double seconds)
{
    char buf[32];
    uint64_t s = seconds > 0 ? (uint64_t)(seconds + 0.5) : 0;

    snprintf(buf, sizeof(buf), "%" PRIu64 ":%02u:%02u", s / 3600, (unsigned)(s / 60 % 60),
             (unsigned)(s % 60));
    return buf;
}

// Show the progress: products done of the total, failures, images and
// bytes written (those of the tally, and `running_images` and
// `running_bytes` of the products running), rate and time left; redrawn in
// place and cut to the terminal's width on a smart terminal, else as a
// line of its own.
void drawProgressLine(ProgressLine *line, const RunTally *tally, uint64_t running_images,
                      uint64_t running_bytes)
{
    double elapsed = line->last_draw - line->start;
    double rate = elapsed > 0 ? (double)tally->done / elapsed : 0;
    double byte_rate = elapsed > 0 ? (double)tally->done_bytes / elapsed : 0;
    uint64_t images = tally->images + running_images;
    uint64_t bytes = tally->bytes + running_bytes;
    char text[256];
    std::string left;
    int width;
    int n;

    if (byte_rate > 0 && tally->todo_bytes >= tally->done_bytes) {
        left =
            ", " + clockText((double)(tally->todo_bytes - tally->done_bytes) / byte_rate) + " left";
    }
    n = snprintf(text, sizeof(text),
                 "%zu/%zu products, %zu failed, %" PRIu64 " images, %s, %.1f products/s%s",
                 tally->done + tally->skipped, tally->total, tally->failed, images,
                 bytesText(bytes).c_str(), rate, left.c_str());
    if (n < 0) {
        return;
    }
    if (!line->smart) {
        fprintf(stderr, "fts_cam_dump_all: %s\n", text);
        return;
    }
    // One column short of the width: a line that fills it wraps on some
    // terminals.
    width = terminalWidth() - 1;
    if (width < 1) {
        width = 1;
    }
    if (n > width) {
        n = width;
    }
    fprintf(stderr, "\r%.*s\033[K", n, text);
    line->drawn = true;
}
