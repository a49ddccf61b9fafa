// Naming a failed product of fts_cam_dump_all where its user looks: the
// cause its log gives, and why its log or images could not be written
// (failure_note.cpp).
#ifndef FTS_CAM_DUMP_FAILURE_NOTE_H
#define FTS_CAM_DUMP_FAILURE_NOTE_H

#include <string>

std::string logCause(int log_fd);
int probeWrite(int dir_fd, const char *name);
std::string writeFailureCause(int image_errno, int log_errno);

#endif
