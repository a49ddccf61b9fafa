// The lines a run prints: progress on standard output, errors on standard
// error, in the order they were printed where both lead to one file
// (output.cpp).
#ifndef FTS_CAM_DUMP_OUTPUT_H
#define FTS_CAM_DUMP_OUTPUT_H

void progressf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void flushProgress();
bool outputsShareFile();
bool streamIsTerminal(int fd);
void forgetStreamChecks();

#endif
