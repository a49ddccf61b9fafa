// Supervising runs: each product is run in a worker process watched by
// the process the user started, which reports however the worker ends
// (supervise.cpp).
#ifndef FTS_CAM_DUMP_SUPERVISE_H
#define FTS_CAM_DUMP_SUPERVISE_H

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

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

SuperviseResult superviseRun(int *status);
SuperviseResult startWorker(RunLink *link, int out_fd, pid_t *pid);
void workerWaitMask(sigset_t *wait_mask);
AwaitResult reapWorker(pid_t which, bool block, pid_t *pid, int *wstatus);
SuperviseResult reportWorkerEnd(RunLink *link, int wstatus, int out_fd, int err_fd, int *status);
int stopSignal();
const char *signalName(int sig, char *buf, size_t size);

#endif
