// The progress of an archive run on standard error, and the counts it
// shows (progress_line.cpp).
#ifndef FTS_CAM_DUMP_PROGRESS_LINE_H
#define FTS_CAM_DUMP_PROGRESS_LINE_H

#include <cstddef>
#include <cstdint>

// Counts of a run, for the progress line and the closing summary.
struct RunTally {
    size_t total;        // products of the run
    size_t done;         // ended in this run
    size_t failed;       // ended with a status other than 0
    size_t skipped;      // extracted before
    size_t claimed;      // left to another run
    size_t unrecorded;   // ended, but the record could not say so
    uint64_t images;     // images written
    uint64_t bytes;      // their bytes
    uint64_t todo_bytes; // the products' sizes, of those this run is to extract
    uint64_t done_bytes; // of those ended in this run
};

// Seconds between two plain progress lines by default, off a smart
// terminal.
#define DEFAULT_PROGRESS_EVERY 60.0

// The progress on standard error: redrawn in place on a smart terminal
// (`smart`: a terminal, and TERM neither unset nor "dumb"), cut to its
// width; elsewhere a plain line every `every` seconds (0: none).  Whether
// the line is on the screen, and when the run began and the line was
// drawn last (monotonicSeconds).
struct ProgressLine {
    bool smart;
    double every;
    bool drawn;
    double start;
    double last_draw;
};

bool progressLineInPlace();
void startProgressLine(ProgressLine *line, double every);
void clearProgressLine(ProgressLine *line);
bool progressLineDue(ProgressLine *line, bool force);
double progressLineDueIn(const ProgressLine *line);
void drawProgressLine(ProgressLine *line, const RunTally *tally, uint64_t running_images,
                      uint64_t running_bytes);

#endif
