// Supervising a run.  A product comes from anywhere and is read through the
// HDF5 library, which can crash on a corrupt file.  The run therefore goes
// on in a child process (the worker), watched by the process the user
// started: whatever signal ends the worker (a crash, an abort, the kernel's
// out-of-memory kill, a stop request) is reported like any other failure,
// after the progress lines the worker printed (progress.cpp).  Signals that
// would end the process the user started are passed on to the worker, which
// then ends as it would alone and is reported as such.
#include "main.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The worker while it runs, for the signal handler; -1 before it is
// started and once it has ended (a zombie still holds its process id, so
// that no other process can take it until it is reaped, after this is -1).
static volatile sig_atomic_t g_worker = -1;

// Pass a signal on to the worker.  Only async-signal-safe calls; errno is
// kept for the code it interrupted.
static void forwardSignal(int sig)
{
    int saved = errno;
    pid_t worker = (pid_t)g_worker;

    if (worker > 0) {
        kill(worker, sig);
    }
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

// Write the line that tells how the worker ended by `sig` at `stage`: a
// crash inside the library while it read or shut down, a crash of the
// tool's own, or a signal sent to the run (a stop request, the kernel's
// out-of-memory kill, a closed output pipe).
static void reportSignal(int sig, int stage)
{
    static const char *const where[] = {
        "before the product was opened",  "while reading the product",
        "while writing the images",       "while writing the progress lines",
        "while closing the HDF5 library",
    };
    const char *when = stage >= 0 && stage <= STAGE_CLOSING ? where[stage] : where[0];
    char name[32];
    bool crash = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                 sig == SIGABRT || sig == SIGTRAP || sig == SIGSYS;

    if (crash && (stage == STAGE_READING || stage == STAGE_CLOSING)) {
        errorf("[ERROR] the HDF5 library crashed %s (signal %d, %s).\n", when, sig,
               signalName(sig, name, sizeof(name)));
    } else if (crash) {
        errorf("[ERROR] fts_cam_dump crashed %s (signal %d, %s).\n", when, sig,
               signalName(sig, name, sizeof(name)));
    } else {
        errorf("[ERROR] the run was ended by signal %d (%s) %s.\n", sig,
               signalName(sig, name, sizeof(name)), when);
    }
}

// Nothing but to interrupt the parent's wait for the run's lines when the
// worker ends.
static void noteChild(int sig)
{
    (void)sig;
}

// Go on with the run in a worker process and watch it from this one.  In
// the worker (or where no worker can be started: the run then goes on
// unwatched) this returns SUPERVISE_CHILD and the caller runs the product.
// In the parent it returns once the worker has ended: SUPERVISE_EXITED with
// the worker's exit status in *status, or SUPERVISE_SIGNALED after the line
// naming the signal that ended it (or the failure to wait for it).
//
// Meanwhile the parent writes the worker's progress lines to standard
// output (progress.cpp).  Should no one read them any more, the worker is
// ended as a write of its own would have ended it: by SIGPIPE.
//
// The forwarded signals and SIGCHLD are blocked from before the fork until
// the parent's handlers are in place (the worker puts its mask back first),
// so that a stop request arriving meanwhile is passed on rather than ending
// the parent unreported; SIGCHLD stays blocked but while the parent waits
// for the worker's lines.  The worker is waited for without being reaped,
// and forwarding ends before it is, so that a signal is never sent to a
// process id that another process may have taken since.
int superviseRun(int *status)
{
    int iret = SUPERVISE_CHILD;
    RunLink link;
    bool linked = false;
    sigset_t blocked_set;
    sigset_t old_mask;
    sigset_t run_mask;
    sigset_t wait_mask;
    bool blocked = false;
    struct sigaction sa;
    siginfo_t info;
    pid_t parent = getpid();
    pid_t pid = -1;
    int wstatus = 0;
    int served;
    int sig;

    if (openRunLink(&link) != 0) {
        goto exit_func;
    }
    linked = true;
    forwardedSignals(&blocked_set);
    sigaddset(&blocked_set, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked_set, &old_mask) != 0) {
        goto exit_func;
    }
    blocked = true;

    // Nothing buffered may be written twice.
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid < 0) {
        goto exit_func;
    }
    if (pid == 0) {
        // Not to outlive a parent killed outright, even one that died
        // before this was set.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(STATUS_FAILED);
        }
        sigprocmask(SIG_SETMASK, &old_mask, NULL);
        blocked = false;
        attachRunLink(&link);
        linked = false;
        goto exit_func;
    }

    g_worker = pid;
    watchRunLink(&link);
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = forwardSignal;
    sa.sa_mask = blocked_set;
    for (sig = 1; sig < NSIG; sig++) {
        if (sig != SIGCHLD && sigismember(&blocked_set, sig) == 1) {
            sigaction(sig, &sa, NULL);
        }
    }
    sa.sa_handler = noteChild;
    sigaction(SIGCHLD, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);
    run_mask = old_mask;
    sigaddset(&run_mask, SIGCHLD);
    wait_mask = old_mask;
    sigdelset(&wait_mask, SIGCHLD);
    sigprocmask(SIG_SETMASK, &run_mask, NULL);

    // Write the worker's lines until it closes its end, or a signal
    // finds it ended.
    for (;;) {
        served = serveRun(&link, STDOUT_FILENO, &wait_mask);
        if (served == SERVE_OUTPUT_CLOSED) {
            kill(pid, SIGPIPE);
        }
        if (served == SERVE_ENDED) {
            break;
        }
        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            break;
        }
    }
    memset(&info, 0, sizeof(info));
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            g_worker = -1;
            takeLines(&link, STDOUT_FILENO);
            errorf("[ERROR] waitid() failure.\n");
            *status = STATUS_FAILED;
            iret = SUPERVISE_SIGNALED;
            goto exit_func;
        }
    }
    g_worker = -1;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }

    // Whatever the run printed and the parent did not write yet goes first.
    takeLines(&link, STDOUT_FILENO);
    if (WIFSIGNALED(wstatus)) {
        reportSignal(WTERMSIG(wstatus), runStage(&link));
        iret = SUPERVISE_SIGNALED;
    } else {
        *status = WEXITSTATUS(wstatus);
        iret = SUPERVISE_EXITED;
    }

exit_func:
    if (blocked) {
        sigprocmask(SIG_SETMASK, &old_mask, NULL);
        blocked = false;
    }
    if (linked) {
        closeRunLink(&link);
        linked = false;
    }
    return iret;
}
