// The link between a run (the worker) and the parent that supervises it:
// a shared record of the run's stage, counts and progress lines, and the
// pipes they signal each other with (run_link.cpp).
#ifndef FTS_CAM_DUMP_RUN_LINK_H
#define FTS_CAM_DUMP_RUN_LINK_H

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Stages of a run, as the supervising parent reports them.
#define STAGE_START 0
#define STAGE_READING 1
#define STAGE_WRITING 2
#define STAGE_PRINTING 3
#define STAGE_CLOSING 4

// Size of the ring of progress lines a run shares with its supervising
// parent, and how much gathers before the parent is asked to write it out.
#define PROGRESS_RING_SIZE 131072
#define PROGRESS_BATCH 65536

// Most runs linked to one parent at once (workers supervised at once).
#define MAX_WORKERS 1024

// Files a run's writers made ahead of the point it is at (writers_ahead.h),
// as many as they may have at once, each named in one entry of the run's
// record: the point (-1: none), whether the writer made the file (its
// exclusive open succeeded) or is about to, and the file's name in the
// output directory.
#define AHEAD_ENTRIES 128
#define AHEAD_ENTRY_NAME 56
struct alignas(64) AheadEntry {
    std::atomic<int32_t> point;
    std::atomic<int32_t> made;
    char name[AHEAD_ENTRY_NAME];
};

// The record a run shares with its supervising parent, in a shared mapping
// made before the run's process is started: the stage the run has reached,
// so that a signal can be told in its context, and the run's progress
// lines, which the parent alone writes out.  `len` counts the bytes of
// whole lines the run has put in the ring since it started (byte k lies at
// buf[k % PROGRESS_RING_SIZE]), `written` those the parent has taken out;
// `want_answer` is set by a run that waits for the parent to take lines.
// The run also counts the images it has written and their bytes, for
// fts_cam_dump_all's progress line, and the error (errno) of the first
// image it could not write, for the line that names a failed product, and
// the memory it may take (the bound it set itself) and the stage at which
// it failed (-1 before), to tell a run that ran out of it; and the point
// it is at and the files made ahead of it (`ahead`), which the parent
// removes where a signal the run could not catch ended it.  The parent
// trusts none of it beyond the bounds of the ring, and removes no more
// than files of the run's output directory itself.
struct RunRecord {
    std::atomic<int> stage;
    std::atomic<int> want_answer;
    std::atomic<uint64_t> len;
    std::atomic<uint64_t> written;
    std::atomic<uint64_t> images;
    std::atomic<uint64_t> bytes;
    std::atomic<int> write_error;
    std::atomic<uint64_t> memory_allowance;
    std::atomic<int> failed_stage;
    std::atomic<int32_t> ahead_at;
    AheadEntry ahead[AHEAD_ENTRIES];
    char buf[PROGRESS_RING_SIZE];
};

// Both ends of the link between a run and its parent, made before the run
// is started: the shared record, the bell the run rings when it has lines
// for the parent (its closing tells the parent the run is over), and the
// parent's answer once it has taken them.  After the start each side keeps
// its own ends; `taken` is the parent's own count of bytes taken out,
// `out_errno` the error of its first write of them that failed, and
// `started` when the parent started the run, on the clock files are
// stamped by where they are stamped coarsely (CLOCK_REALTIME_COARSE: never
// after the stamp of a file made later) and `started_exactly` on the
// fine one (CLOCK_REALTIME: after the stamp of any file made before).
struct RunLink {
    RunRecord *shared;
    int bell[2];
    int answer[2];
    uint64_t taken;
    bool dropping;
    int out_errno;
    struct timespec started;
    struct timespec started_exactly;
};

// What the parent's serving of a run found: the run goes on (call again,
// after looking at the runs if a signal came); it closed its bell (it is
// over); or the first write of its lines found no one reading (the caller
// ends the run as SIGPIPE would have, and takes its lines once more).
enum class ServeResult {
    Going,
    Ended,
    OutputClosed,
};

// The parent's side.
int openRunLink(RunLink *link);
int renewRunLink(RunLink *link);
void closeRunLink(RunLink *link);
void watchRunLink(RunLink *link);
ServeResult serveRun(RunLink *link, int out_fd, const sigset_t *wait_mask);
int serveRuns(RunLink *const *links, const int *out_fds, int n, const sigset_t *wait_mask,
              const struct timespec *timeout, ServeResult *results);
ServeResult takeLines(RunLink *link, int out_fd);
int runStage(const RunLink *link);
int runFailedStage(const RunLink *link);
uint64_t runImages(const RunLink *link);
uint64_t runBytes(const RunLink *link);
int runWriteError(const RunLink *link);
uint64_t runMemoryAllowance(const RunLink *link);
void removeRunAhead(RunLink *link, int dir_fd);

// The run's side.
void attachRunLink(RunLink *link);
bool runLinked();
void putRunLine(const char *line, size_t len, bool at_once);
void awaitRunLines();
void noteImageWritten(uint64_t bytes);
void noteWriteError(int err);
void noteMemoryAllowance(uint64_t bytes);
void setRunStage(int stage);
void noteRunFailed();
void noteAheadMaking(int entry, int32_t point, const char *name);
void noteAheadMade(int entry);
void noteAheadGone(int entry);
void noteRunAt(int32_t point);

#endif
