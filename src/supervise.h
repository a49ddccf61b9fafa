// Supervising runs: each product is run in a worker process watched by
// the process the user started, which reports however the worker ends
// (supervise.cpp).
#ifndef FTS_CAM_DUMP_SUPERVISE_H
#define FTS_CAM_DUMP_SUPERVISE_H

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "run_link.h"

// Results of superviseRun, startWorker and reportWorkerEnd: in the worker,
// Child (run the product there); in the parent, the worker Exited (its
// status is given) or was Signaled (reported), or it was Started, or not
// started because a stop request came (Stopped) or no process could be
// made (NoWorker).
enum class SuperviseResult {
    Child,
    Exited,
    Signaled,
    Started,
    Stopped,
    NoWorker,
};

// Results of reapWorker: a worker Ended and was reaped; a signal came
// first (Interrupted); there is no worker to wait for, or waitid failed
// (Failed); not blocking, no worker has ended yet (None).
enum class AwaitResult {
    Ended,
    Interrupted,
    Failed,
    None,
};

// How a worker ended: its wait status, and the most memory it held
// resident (bytes; 0 where unknown).
struct WorkerEnd {
    int wstatus;
    uint64_t peak_bytes;
};

SuperviseResult superviseRun(const char *fname, const char *out_dir, int *status);
SuperviseResult startWorker(RunLink *link, int out_fd, pid_t *pid);
void workerWaitMask(sigset_t *wait_mask);
AwaitResult reapWorker(pid_t which, bool block, pid_t *pid, WorkerEnd *end);
SuperviseResult reportWorkerEnd(RunLink *link, const WorkerEnd *end, const char *ended_why,
                                int dir_fd, int out_fd, int err_fd, int *status);
void reportMemoryLimit(const RunLink *link, const WorkerEnd *end, int fd);
int stopSignal();
const char *stageWords(int stage);
const char *signalName(int sig, char *buf, size_t size);

#endif
