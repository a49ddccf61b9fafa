// The progress line of an archive run on a terminal, and the counts it
// shows (progress_line.cpp).
#ifndef FTS_CAM_DUMP_PROGRESS_LINE_H
#define FTS_CAM_DUMP_PROGRESS_LINE_H

#include <cstddef>
#include <cstdint>

// Counts of a run, for the progress line and the closing summary.
struct RunTally {
    size_t total;      // products of the run
    size_t done;       // ended in this run
    size_t failed;     // ended with a status other than 0
    size_t skipped;    // extracted before
    size_t claimed;    // left to another run
    size_t unrecorded; // ended, but the record could not say so
    uint64_t images;   // images written
    uint64_t bytes;    // their bytes
};

// The line on standard error: whether it is a terminal (else the line is
// never drawn), whether the line is on the screen, and when the run began
// and the line was drawn last (monotonicSeconds).
struct ProgressLine {
    bool tty;
    bool drawn;
    double start;
    double last_draw;
};

void startProgressLine(ProgressLine *line);
void clearProgressLine(ProgressLine *line);
bool progressLineDue(ProgressLine *line, bool force);
void drawProgressLine(ProgressLine *line, const RunTally *tally, uint64_t running_images,
                      uint64_t running_bytes);

#endif
