// Supervising a run.  A product comes from anywhere and is read through the
// HDF5 library, which can crash on a corrupt file.  The run therefore goes
// on in a child process (the worker), watched by the process the user
// started: whatever signal ends the worker (a crash, an abort, the kernel's
// out-of-memory kill, a stop request) is reported like any other failure,
// after the progress lines the worker printed (run_link.cpp).  Signals that
// would end the process the user started are passed on to the workers,
// which then end as they would alone and are reported as such.  One worker
// for fts_cam_dump (superviseRun), up to MAX_WORKERS at once for
// fts_cam_dump_all (startWorker, reapWorker, reportWorkerEnd).
#include "supervise.h"

#include "exit_status.h"
#include "main.h"
#include "output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The workers while they run, for the signal handlers: process ids, 0 in
// a free slot.  A worker's slot is emptied once it has ended but before it
// is reaped (a zombie still holds its process id, so that no other process
// can take it until then), so that no signal reaches a reused id.
static volatile sig_atomic_t g_workers[MAX_WORKERS];

// Slots in use are below this one.
static volatile sig_atomic_t g_worker_slots = 0;

// The last signal passed on, 0 before any: a stop request for a command
// that would start further workers.
static volatile sig_atomic_t g_stop_signal = 0;

// Whether the handlers are in place; the dispositions they replaced, which
// workers get back; and the signal mask before any worker was started,
// which workers get too.
static bool g_forwarding = false;
static struct sigaction g_old_actions[NSIG];
static bool g_have_base_mask = false;
static sigset_t g_base_mask;

// Send `sig` to every worker.  Async-signal-safe.
static void signalWorkers(int sig)
{
    int slots = (int)g_worker_slots;
    pid_t worker;
    int i;

    for (i = 0; i < slots && i < MAX_WORKERS; i++) {
        worker = (pid_t)g_workers[i];
        if (worker > 0) {
            kill(worker, sig);
        }
    }
}

// Pass a signal on to every worker, and note it as a stop request.  Only
// async-signal-safe calls; errno is kept for the code it interrupted.
static void forwardSignal(int sig)
{
    int saved = errno;

    signalWorkers(sig);
    g_stop_signal = sig;
    errno = saved;
}

// The signals passed on to the worker: every signal that can be caught and
// whose default action ends a process, but those that report a fault of
// the process itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS,
// SIGABRT: a handler that returns would have a real fault of the parent
// repeat without end) and SIGPIPE (ignored: the report goes to standard
// error even when no one reads standard output any more).  The realtime
// signals are among them.
static void forwardedSignals(sigset_t *set)
{
    static const int ending[] = {
        SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM, SIGTERM,
        SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
    };
    size_t i;
    int sig;

    sigemptyset(set);
    for (i = 0; i < sizeof(ending) / sizeof(ending[0]); i++) {
        sigaddset(set, ending[i]);
    }
    for (sig = SIGRTMIN; sig <= SIGRTMAX; sig++) {
        sigaddset(set, sig);
    }
}

// The name of a signal as users know it from kill(1), written into `buf`
// (realtime signals as SIGRTMIN+n), which is returned.
const char *signalName(int sig, char *buf, size_t size)
{
    static const struct {
        int sig;
        const char *name;
    } names[] = {
        {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
        {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
        {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
        {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
        {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},
        {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
    };
    size_t i;

    snprintf(buf, size, "an unnamed signal");
    for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if (names[i].sig == sig) {
            snprintf(buf, size, "%s", names[i].name);
        }
    }
    if (sig == SIGRTMIN) {
        snprintf(buf, size, "SIGRTMIN");
    } else if (sig > SIGRTMIN && sig <= SIGRTMAX) {
        snprintf(buf, size, "SIGRTMIN+%d", sig - SIGRTMIN);
    }
    return buf;
}

// The words that say at which stage a run was, as the lines that tell how
// it ended end.
const char *stageWords(int stage)
{
    static const char *const where[] = {
        "before the product was opened",  "while reading the product",
        "while writing the images",       "while writing the progress lines",
        "while closing the HDF5 library",
    };
    return stage >= 0 && stage <= STAGE_CLOSING ? where[stage] : where[0];
}

// Write to `fd` the line that tells how the worker ended by `sig` at
// `stage`: a crash inside the library while it read or shut down, a crash
// of the tool's own, or a signal sent to the run (a stop request, the
// kernel's out-of-memory kill, a closed output pipe).
static void reportSignal(int fd, int sig, int stage)
{
    const char *when = stageWords(stage);
    char name[32];
    bool crash = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                 sig == SIGABRT || sig == SIGTRAP || sig == SIGSYS;

    if (crash && (stage == STAGE_READING || stage == STAGE_CLOSING)) {
        dprintf(fd, "[ERROR] the HDF5 library crashed %s (signal %d, %s).\n", when, sig,
                signalName(sig, name, sizeof(name)));
    } else if (crash) {
        dprintf(fd, "[ERROR] fts_cam_dump crashed %s (signal %d, %s).\n", when, sig,
                signalName(sig, name, sizeof(name)));
    } else {
        dprintf(fd, "[ERROR] the run was ended by signal %d (%s) %s.\n", sig,
                signalName(sig, name, sizeof(name)), when);
    }
}

// Whether a worker that failed as `end` says ran out of the memory it had
// bounded itself to (`allowance` bytes beyond what it held then; 0: none
// set): its resident memory came to three quarters of it.  The bound makes
// its allocations fail, after which the library or the tool fails or
// crashes in any of many ways; its peak memory tells them all apart from
// the other failures, since no real product comes near it.
static bool ranOutOfMemory(const WorkerEnd *end, uint64_t allowance)
{
    bool failed = WIFSIGNALED(end->wstatus) ||
                  (WIFEXITED(end->wstatus) && WEXITSTATUS(end->wstatus) != STATUS_OK);

    return failed && allowance > 0 && end->peak_bytes >= allowance / 4 * 3;
}

// Ctrl-Z at the terminal, which reaches only the parent (the workers have
// left the terminal's session): stop the workers, then this process, as
// the terminal's stop would have stopped them all.
static void stopRun(int sig)
{
    int saved = errno;

    (void)sig;
    signalWorkers(SIGSTOP);
    kill(getpid(), SIGSTOP);
    errno = saved;
}

// Continued (`fg`, `bg`): continue the workers too.
static void continueRun(int sig)
{
    int saved = errno;

    (void)sig;
    signalWorkers(SIGCONT);
    errno = saved;
}

// Close every descriptor in [first, last]: with close_range where the
// kernel has it (5.9), else each one /proc lists, else each number up to
// the limit of open files.
static void closeRange(int first, int last)
{
    DIR *dir = NULL;
    struct dirent *entry;
    struct rlimit limit;
    int fds[256];
    int count;
    long fd;
    int i;

    if (first > last) {
        return;
    }
    if (syscall(SYS_close_range, (unsigned)first, (unsigned)last, 0u) == 0) {
        return;
    }
    dir = opendir("/proc/self/fd");
    if (dir == NULL) {
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur < (rlim_t)last) {
            last = (int)limit.rlim_cur;
        }
        for (fd = first; fd <= last && fd < 65536; fd++) {
            close((int)fd);
        }
        return;
    }
    // Gathered first: closing while reading the folder would change it.
    do {
        count = 0;
        rewinddir(dir);
        while ((entry = readdir(dir)) != NULL && count < (int)(sizeof(fds) / sizeof(fds[0]))) {
            fd = strtol(entry->d_name, NULL, 10);
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && fd >= first && fd <= last &&
                fd != dirfd(dir)) {
                fds[count++] = (int)fd;
            }
        }
        for (i = 0; i < count; i++) {
            close(fds[i]);
        }
    } while (count > 0);
    closedir(dir);
    dir = NULL;
}

// In the worker, before it is confined: leave the terminal's session (so
// that it has no controlling terminal to push keystrokes into, and the
// terminal's signals reach the parent alone, which passes them on), take
// /dev/null as standard input, and close every descriptor it was started
// with but standard output and error: whatever its caller left open is
// not the run's to use.  Its own ends of the link to the parent, `keep_a`
// and `keep_b`, stay.
static void detachWorker(int keep_a, int keep_b)
{
    int low = keep_a < keep_b ? keep_a : keep_b;
    int high = keep_a < keep_b ? keep_b : keep_a;
    int null_fd;

    setsid();
    null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        if (null_fd != STDIN_FILENO) {
            dup2(null_fd, STDIN_FILENO);
            close(null_fd);
        }
        null_fd = -1;
    }
    closeRange(3, low - 1);
    closeRange(low + 1, high - 1);
    closeRange(high + 1, INT_MAX);
}

// Nothing but to interrupt the parent's wait for the run's lines when the
// worker ends.
static void noteChild(int sig)
{
    (void)sig;
}

// The signals blocked from before a worker's start until the handlers are
// in place: the forwarded ones, SIGCHLD, SIGTSTP and SIGCONT.
static void blockedSignals(sigset_t *set)
{
    forwardedSignals(set);
    sigaddset(set, SIGCHLD);
    sigaddset(set, SIGTSTP);
    sigaddset(set, SIGCONT);
}

// Put the handlers in place, once: every forwarded signal is passed on to
// the workers, Ctrl-Z and `fg` stop and continue them with this process,
// SIGCHLD only interrupts the parent's wait for the workers' lines, and
// SIGPIPE is ignored (the report goes to standard error even when no one
// reads standard output any more).  A signal this process was started
// with ignored (SIGHUP under nohup, SIGINT and SIGQUIT in a
// non-interactive `cmd &`) stays ignored, here and in the workers: the
// caller asked for the run to go on through it.  The dispositions replaced
// are kept for the workers started later.
static void startForwarding(const sigset_t *blocked_set)
{
    struct sigaction sa;
    const struct sigaction *old;
    int sig;

    if (g_forwarding) {
        return;
    }
    for (sig = 1; sig < NSIG; sig++) {
        if (sigismember(blocked_set, sig) != 1) {
            continue;
        }
        old = &g_old_actions[sig];
        sigaction(sig, NULL, &g_old_actions[sig]);
        if ((old->sa_flags & SA_SIGINFO) == 0 && old->sa_handler == SIG_IGN && sig != SIGCHLD &&
            sig != SIGCONT) {
            continue;
        }
        memset(&sa, 0, sizeof(sa));
        sa.sa_mask = *blocked_set;
        if (sig == SIGTSTP) {
            sa.sa_handler = stopRun;
        } else if (sig == SIGCONT) {
            sa.sa_handler = continueRun;
        } else if (sig == SIGCHLD) {
            sa.sa_handler = noteChild;
            sa.sa_flags = SA_NOCLDSTOP;
        } else {
            sa.sa_handler = forwardSignal;
        }
        sigaction(sig, &sa, NULL);
    }
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, &g_old_actions[SIGPIPE]);
    g_forwarding = true;
}

// In a worker just started: give back the dispositions the handlers
// replaced, if they were in place before it started.
static void stopForwarding(const sigset_t *blocked_set)
{
    int sig;

    if (!g_forwarding) {
        return;
    }
    for (sig = 1; sig < NSIG; sig++) {
        if (sigismember(blocked_set, sig) == 1 || sig == SIGPIPE) {
            sigaction(sig, &g_old_actions[sig], NULL);
        }
    }
    g_forwarding = false;
    g_worker_slots = 0;
}

// The last signal passed on to the workers, 0 if none yet.
int stopSignal()
{
    return (int)g_stop_signal;
}

// The signal mask to wait for the workers with (ppoll): the one before any
// worker started, SIGCHLD let through.
void workerWaitMask(sigset_t *wait_mask)
{
    *wait_mask = g_base_mask;
    sigdelset(wait_mask, SIGCHLD);
}

// Start a worker linked to this process by `link` (made by openRunLink or
// renewRunLink), with `out_fd` as its standard output and error (-1: this
// process's).  In the worker this returns SuperviseResult::Child: its ends of the
// link attached, detached from the terminal's session and from every other
// descriptor (detachWorker), with the signal dispositions and mask this
// process had before it supervised anything.  In this process it returns
// SuperviseResult::Started with the worker's id in *pid, which stop requests now
// reach, and SIGCHLD blocked but while waiting with workerWaitMask;
// SuperviseResult::Stopped without starting anything once a stop request has
// come; SuperviseResult::NoWorker when no process can be started.
//
// The forwarded signals, SIGCHLD, SIGTSTP and SIGCONT are blocked from
// before the fork until the worker is entered in the table and the
// handlers are in place (the worker puts back its mask last), so that a
// stop request arriving meanwhile is passed on rather than ending this
// process unreported.
SuperviseResult startWorker(RunLink *link, int out_fd, pid_t *pid)
{
    SuperviseResult iret = SuperviseResult::NoWorker;
    sigset_t blocked_set;
    sigset_t old_mask;
    sigset_t run_mask;
    bool blocked = false;
    pid_t parent = getpid();
    pid_t child;
    int slot;

    blockedSignals(&blocked_set);
    if (sigprocmask(SIG_BLOCK, &blocked_set, &old_mask) != 0) {
        goto exit_func;
    }
    blocked = true;
    if (!g_have_base_mask) {
        g_base_mask = old_mask;
        g_have_base_mask = true;
    }
    if (g_stop_signal != 0) {
        iret = SuperviseResult::Stopped;
        goto exit_func;
    }
    for (slot = 0; slot < MAX_WORKERS && g_workers[slot] != 0; slot++) {
    }
    if (slot == MAX_WORKERS) {
        goto exit_func;
    }

    // Not to be traced, nor its memory read, by the workers (processes of
    // the same user), even where neither Landlock nor the system-call
    // filter can stop them.
    prctl(PR_SET_DUMPABLE, 0);
    // Nothing buffered may be written twice.
    fflush(stdout);
    fflush(stderr);
    // This run's record, and no other run's, goes with the fork.
    if (madvise(link->shared, sizeof(RunRecord), MADV_DOFORK) != 0) {
        goto exit_func;
    }
    // On the clocks files are stamped by, after every file made before
    // (exactly) and before any file of the run's (coarsely).
    clock_gettime(CLOCK_REALTIME, &link->started_exactly);
    clock_gettime(CLOCK_REALTIME_COARSE, &link->started);
    child = fork();
    if (child != 0) {
        madvise(link->shared, sizeof(RunRecord), MADV_DONTFORK);
    }
    if (child < 0) {
        goto exit_func;
    }
    if (child == 0) {
        // Not to outlive a parent killed outright, even one that died
        // before this was set.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(STATUS_FAILED);
        }
        // Crashes of the worker leave a core, as they would unsupervised.
        prctl(PR_SET_DUMPABLE, 1);
        stopForwarding(&blocked_set);
        if (out_fd >= 0 && (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(out_fd, STDERR_FILENO) < 0)) {
            _exit(STATUS_FAILED);
        }
        attachRunLink(link);
        // Its standard streams may have been given it since the parent looked.
        forgetStreamChecks();
        detachWorker(link->bell[1], link->answer[0]);
        sigprocmask(SIG_SETMASK, &g_base_mask, NULL);
        blocked = false;
        iret = SuperviseResult::Child;
        goto exit_func;
    }

    g_workers[slot] = child;
    if (slot >= g_worker_slots) {
        g_worker_slots = slot + 1;
    }
    watchRunLink(link);
    startForwarding(&blocked_set);
    run_mask = g_base_mask;
    sigaddset(&run_mask, SIGCHLD);
    sigprocmask(SIG_SETMASK, &run_mask, NULL);
    blocked = false;
    *pid = child;
    iret = SuperviseResult::Started;

exit_func:
    if (blocked) {
        sigprocmask(SIG_SETMASK, &old_mask, NULL);
        blocked = false;
    }
    return iret;
}

// Take a worker that has ended out of the table, so that no signal is
// passed on to it any more, then reap it: `which`, or any when it is -1.
// It is first waited for without being reaped (blocking with `block`, else
// only looking).  Returns AwaitResult::Ended with its id in *pid and how it
// ended in *end (its wait status and its peak resident memory);
// AwaitResult::None (not blocking: none has ended); AwaitResult::Interrupted
// (a signal came first); or AwaitResult::Failed (no worker to wait for, or
// waitid failed; a worker named is taken out of the table).
AwaitResult reapWorker(pid_t which, bool block, pid_t *pid, WorkerEnd *end)
{
    AwaitResult iret = AwaitResult::Ended;
    siginfo_t info;
    struct rusage usage;
    int slot;

    memset(&info, 0, sizeof(info));
    if (waitid(which < 0 ? P_ALL : P_PID, which < 0 ? 0 : (id_t)which, &info,
               WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
        iret = errno == EINTR ? AwaitResult::Interrupted : AwaitResult::Failed;
        for (slot = 0; iret == AwaitResult::Failed && which > 0 && slot < g_worker_slots; slot++) {
            if (g_workers[slot] == which) {
                g_workers[slot] = 0;
            }
        }
        goto exit_func;
    }
    if (info.si_pid == 0) {
        iret = AwaitResult::None;
        goto exit_func;
    }
    for (slot = 0; slot < g_worker_slots; slot++) {
        if (g_workers[slot] == info.si_pid) {
            g_workers[slot] = 0;
        }
    }
    *pid = info.si_pid;
    end->wstatus = 0;
    end->peak_bytes = 0;
    memset(&usage, 0, sizeof(usage));
    while (wait4(info.si_pid, &end->wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    if (usage.ru_maxrss > 0) {
        end->peak_bytes = (uint64_t)usage.ru_maxrss * 1024;
    }

exit_func:
    return iret;
}

// Once a worker linked by `link` has ended as `end` says: write the
// progress lines it printed and the parent did not write yet to `out_fd`,
// then, if a signal ended it, remove the files its writers made ahead of
// the point it was at from its output directory, open at `dir_fd` (-1:
// none; removeRunAhead), and write the line naming the signal to `err_fd`,
// or `ended_why` in its place where that is given (the parent ended it,
// and says why).  Returns SuperviseResult::Exited with its exit status in
// *status, or SuperviseResult::Signaled.  The caller then writes the
// driver's lines of a signaled run, and last, reportMemoryLimit's.
SuperviseResult reportWorkerEnd(RunLink *link, const WorkerEnd *end, const char *ended_why,
                                int dir_fd, int out_fd, int err_fd, int *status)
{
    SuperviseResult iret = SuperviseResult::Exited;

    // Whatever the run printed and the parent did not write yet goes first.
    takeLines(link, out_fd);
    if (WIFSIGNALED(end->wstatus)) {
        removeRunAhead(link, dir_fd);
        if (ended_why != NULL) {
            dprintf(err_fd, "%s\n", ended_why);
        } else {
            reportSignal(err_fd, WTERMSIG(end->wstatus), runStage(link));
        }
        iret = SuperviseResult::Signaled;
    } else {
        *status = WEXITSTATUS(end->wstatus);
    }
    return iret;
}

// Once a worker linked by `link` has ended as `end` says, and every other
// line of its failure is written: where it ran out of the memory it had
// bounded itself to, write the line that says so to `fd`, last.
void reportMemoryLimit(const RunLink *link, const WorkerEnd *end, int fd)
{
    uint64_t allowance = runMemoryAllowance(link);

    if (ranOutOfMemory(end, allowance)) {
        dprintf(fd, "[ERROR] the run needed more than %" PRIu64 " MiB of memory %s.\n",
                allowance >> 20, stageWords(runFailedStage(link)));
    }
}

// Go on with the run in a worker process and watch it from this one.  In
// the worker (or where no worker can be started: the run then goes on
// unwatched) this returns SuperviseResult::Child and the caller runs the product.
// In the parent it returns once the worker has ended: SuperviseResult::Exited with
// the worker's exit status in *status, or SuperviseResult::Signaled after the line
// naming the signal that ended it (or the failure to wait for it) and the
// driver's two lines for the product `fname`; either after the line that
// says the run ran out of memory, where it did (reportMemoryLimit).
//
// Meanwhile the parent writes the worker's progress lines to standard
// output (run_link.cpp).  Should no one read them any more, the worker is
// ended as a write of its own would have ended it: by SIGPIPE.  The worker
// is waited for without being reaped, and forwarding ends before it is
// (reapWorker), so that a signal is never sent to a process id that another
// process may have taken since.
SuperviseResult superviseRun(const char *fname, const char *out_dir, int *status)
{
    SuperviseResult iret = SuperviseResult::Child;
    int dir_fd = -1;
    RunLink link;
    bool linked = false;
    sigset_t wait_mask;
    siginfo_t info;
    pid_t pid = -1;
    pid_t ended = -1;
    WorkerEnd end = {0, 0};
    ServeResult served;
    SuperviseResult ret = SuperviseResult::NoWorker;
    AwaitResult reaped;
    bool started = false;

    if (openRunLink(&link) != 0) {
        goto exit_func;
    }
    linked = true;
    ret = startWorker(&link, -1, &pid);
    if (ret == SuperviseResult::Child) {
        linked = false;
        goto exit_func;
    }
    if (ret != SuperviseResult::Started) {
        goto exit_func;
    }
    started = true;
    workerWaitMask(&wait_mask);
    // A path only, for removing what a worker ended by a signal made ahead.
    dir_fd = open(out_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);

    // Write the worker's lines until it closes its end, or a signal
    // finds it ended.
    for (;;) {
        served = serveRun(&link, STDOUT_FILENO, &wait_mask);
        if (served == ServeResult::OutputClosed) {
            kill(pid, SIGPIPE);
            takeLines(&link, STDOUT_FILENO);
        }
        if (served == ServeResult::Ended) {
            break;
        }
        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            break;
        }
    }
    do {
        reaped = reapWorker(pid, true, &ended, &end);
    } while (reaped == AwaitResult::Interrupted);
    if (reaped != AwaitResult::Ended) {
        takeLines(&link, STDOUT_FILENO);
        errorf("[ERROR] waitid() failure.\n");
        reportRunFailure(fname, -1);
        *status = STATUS_FAILED;
        iret = SuperviseResult::Signaled;
        goto exit_func;
    }
    iret = reportWorkerEnd(&link, &end, NULL, dir_fd, STDOUT_FILENO, STDERR_FILENO, status);
    if (iret == SuperviseResult::Signaled) {
        reportRunFailure(fname, -1);
    }
    reportMemoryLimit(&link, &end, STDERR_FILENO);

exit_func:
    if (g_have_base_mask && started) {
        sigprocmask(SIG_SETMASK, &g_base_mask, NULL);
    }
    if (linked) {
        closeRunLink(&link);
        linked = false;
    }
    if (dir_fd >= 0) {
        close(dir_fd);
    }
    return iret;
}
