// The state an archive run keeps beside status.txt, in OUT_ROOT/
// .fts_cam_dump_all, and the results of the archive command's operations
// (archive_state.cpp).
#ifndef FTS_CAM_DUMP_ARCHIVE_STATE_H
#define FTS_CAM_DUMP_ARCHIVE_STATE_H

#include <cstddef>

// fts_cam_dump_all: its exit statuses are STATUS_OK (every product ended
// with 0), STATUS_USAGE (a wrong command line) and STATUS_FAILED.  Its
// operations return these.
enum {
    ARCH_OK = 0,
    ARCH_FAILED = -1,    // the message is out; the command stops
    ARCH_NO_MEMORY = -2, // no memory for the list; the message is out
    ARCH_CONFLICT = -3,  // products would share an output path; named
    ARCH_BAD_INPUT = -4, // a named or listed path is not a product; named
};

// The state a run keeps beside status.txt, in OUT_ROOT/.fts_cam_dump_all:
// the lock held for the life of every run (shared) and the work folders
// (the record and its lock: journal.h).
struct ArchiveState {
    int root_fd;    // OUT_ROOT
    int state_fd;   // OUT_ROOT/.fts_cam_dump_all
    int work_fd;    // its work/ folder: claims
    int live_fd;    // its live file, locked shared for the life of the run
    bool take_over; // a claim found was left by a run that is over: take it
};
#define STATE_DIR ".fts_cam_dump_all"
#define STATUS_FILE "status.txt"

int removeTree(int dir_fd, const char *name);
int makeFolders(int dir_fd, const char *path, size_t len);
int openArchiveState(const char *out_root, ArchiveState *st);
int peekArchiveState(const char *out_root, ArchiveState *st, bool *other_run);
void closeArchiveState(ArchiveState *st);

#endif
