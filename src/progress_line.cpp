// The progress line of an archive run on a terminal (standard error):
// products done of the total, failures, images and bytes written, rate and
// time left, redrawn in place and cleared before any message.
#include "progress_line.h"

#include "util.h"

#include <stdio.h>
#include <unistd.h>

#include <cinttypes>
#include <string>

// Least time between two redraws of the progress line, in seconds.
#define REDRAW_INTERVAL 0.1

// Start the progress line of a run: drawn only where standard error is a
// terminal.
void startProgressLine(ProgressLine *line)
{
    line->tty = isatty(STDERR_FILENO) == 1;
    line->drawn = false;
    line->start = monotonicSeconds();
    line->last_draw = 0;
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

// Whether the progress line is to be redrawn now: on a terminal, at most
// every REDRAW_INTERVAL unless `force`.  When it is, the caller draws it
// at once (drawProgressLine).
bool progressLineDue(ProgressLine *line, bool force)
{
    double t = monotonicSeconds();

    if (!line->tty || (!force && t - line->last_draw < REDRAW_INTERVAL)) {
        return false;
    }
    line->last_draw = t;
    return true;
}

// Redraw the progress line: products done of the total, failures, images
// and bytes written (those of the tally, and `running_images` and
// `running_bytes` of the products running), rate and time left.
void drawProgressLine(ProgressLine *line, const RunTally *tally, uint64_t running_images,
                      uint64_t running_bytes)
{
    double elapsed = line->last_draw - line->start;
    size_t todo = tally->total - tally->skipped - tally->claimed;
    double rate = elapsed > 0 ? (double)tally->done / elapsed : 0;
    uint64_t images = tally->images + running_images;
    uint64_t bytes = tally->bytes + running_bytes;
    char left[32] = "";

    if (rate > 0 && todo >= tally->done) {
        snprintf(left, sizeof(left), ", %.0f s left", (double)(todo - tally->done) / rate);
    }
    fprintf(stderr,
            "\r%zu/%zu products, %zu failed, %" PRIu64 " images, %s, %.1f products/s%s\033[K",
            tally->done + tally->skipped, tally->total, tally->failed, images,
            bytesText(bytes).c_str(), rate, left);
    line->drawn = true;
}
