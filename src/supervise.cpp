// Supervising a run.  A product comes from anywhere and is read through the
// HDF5 library, which can crash on a corrupt file.  The run therefore goes
// on in a child process (the worker), watched by the process the user
// started: whatever signal ends the worker (a crash, an abort, the kernel's
// out-of-memory kill, a stop request) is reported like any other failure,
// after the progress lines the worker printed (progress.cpp).  Signals that
// would end the process the user started are passed on to the worker, which
// then ends as it would alone and is reported as such.
#include "main.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// Ctrl-Z at the terminal, which reaches only the parent (the worker has
// left the terminal's session): stop the worker, then this process, as
// the terminal's stop would have stopped both.
static void stopRun(int sig)
{
    int saved = errno;
    pid_t worker = (pid_t)g_worker;

    (void)sig;
    if (worker > 0) {
        kill(worker, SIGSTOP);
    }
    kill(getpid(), SIGSTOP);
    errno = saved;
}

// Continued (`fg`, `bg`): continue the worker too.
static void continueRun(int sig)
{
    int saved = errno;
    pid_t worker = (pid_t)g_worker;

    (void)sig;
    if (worker > 0) {
        kill(worker, SIGCONT);
    }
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
    sigaddset(&blocked_set, SIGTSTP);
    sigaddset(&blocked_set, SIGCONT);
    if (sigprocmask(SIG_BLOCK, &blocked_set, &old_mask) != 0) {
        goto exit_func;
    }
    blocked = true;

    // Not to be traced, nor its memory read, by the worker (a process of
    // the same user), even where neither Landlock nor the system-call
    // filter can stop it.
    prctl(PR_SET_DUMPABLE, 0);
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
        // Crashes of the worker leave a core, as they would unsupervised.
        prctl(PR_SET_DUMPABLE, 1);
        attachRunLink(&link);
        detachWorker(link.bell[1], link.answer[0]);
        linked = false;
        sigprocmask(SIG_SETMASK, &old_mask, NULL);
        blocked = false;
        goto exit_func;
    }

    g_worker = pid;
    watchRunLink(&link);
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = forwardSignal;
    sa.sa_mask = blocked_set;
    for (sig = 1; sig < NSIG; sig++) {
        if (sigismember(&blocked_set, sig) == 1) {
            sigaction(sig, &sa, NULL);
        }
    }
    sa.sa_handler = stopRun;
    sigaction(SIGTSTP, &sa, NULL);
    sa.sa_handler = continueRun;
    sigaction(SIGCONT, &sa, NULL);
    sa.sa_handler = noteChild;
    sa.sa_flags = SA_NOCLDSTOP;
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
            takeLines(&link, STDOUT_FILENO);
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
