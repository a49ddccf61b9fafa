// Keeping a hostile product from harming the machine.  A product comes from
// anywhere and is read through the HDF5 library, which can crash on a
// corrupt file.  The run therefore goes on in a child process, watched by
// the process the user started: whatever signal ends the child is reported
// like any other failure.  And before the product is opened, the child
// confines itself with Landlock so that it can read only the product (and
// the library's filter plugins) and create and write files only beneath the
// output directory.
#include "main.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Landlock's interface as of its ABI version 6, for system headers that
// predate parts of it.  Each value is fixed by the kernel's ABI; the kernel
// accepts the larger ruleset record from every version on, provided the
// fields it does not know are zero.
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
#define FTS_LANDLOCK_RULE_PATH_BENEATH 1

// The ruleset record of Landlock ABI 6.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

// One rule: rights beneath a file or directory open at `parent_fd`.
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

// The rights of Landlock ABI 1 over files and directories.
#define FS_RIGHTS_V1                                                                               \
    (LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |   \
     LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |                                 \
     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | \
     LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |   \
     LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM)

// Where the library looks for filter plugins when HDF5_PLUGIN_PATH is not
// set (the library's own default, fixed when it was built).
#ifdef H5_DEFAULT_PLUGINDIR
#define PLUGIN_DIR_DEFAULT H5_DEFAULT_PLUGINDIR
#else
#define PLUGIN_DIR_DEFAULT "/usr/local/hdf5/lib/plugin"
#endif

// Size of the buffer of progress lines shared with the supervising parent.
#define PROGRESS_BUFFER_SIZE 65536

// Shared between the run and its supervising parent (a shared mapping made
// before the child is started): the stage the run has reached, so that a
// signal can be told in its context, and the run's progress lines not yet
// written to standard output: bytes [written, len) of `buf`.  Should the
// child die, the parent writes them out, so that every line the run printed
// reaches standard output whatever ended it, at no cost to the run.  Null
// when not supervised.
struct SharedRun {
    volatile int stage;
    volatile size_t len;
    volatile size_t written;
    char buf[PROGRESS_BUFFER_SIZE];
};
static SharedRun *g_run = NULL;

// Whether standard output is a terminal, where progress shows line by line.
static bool g_out_is_tty = false;

// The child being watched, for the parent's signal forwarding.
static volatile pid_t g_child = -1;

// Record the stage the run has reached (STAGE_), for the parent.
void setRunStage(int stage)
{
    if (g_run != NULL) {
        g_run->stage = stage;
    }
}

// Write the progress lines of `run` not yet written to standard output.
// `written` only ever grows until both are reset (len first), so that lines
// are never written twice, whenever the process dies.  A failed write
// drops them, as a stream would.
static void writeProgress(SharedRun *run)
{
    ssize_t n;

    while (run->written < run->len) {
        n = write(STDOUT_FILENO, run->buf + run->written, run->len - run->written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        run->written += (size_t)n;
    }
    run->len = 0;
    run->written = 0;
}

// Write out the progress lines printed so far.
void flushProgress()
{
    if (g_run != NULL) {
        writeProgress(g_run);
    } else {
        fflush(stdout);
    }
}

// Print a progress line (printf's format) on standard output.  In a
// supervised run it goes to the buffer shared with the parent, which is
// written out when full, at the end of the run, or by the parent if the run
// dies first; on a terminal, at once.
void progressf(const char *fmt, ...)
{
    va_list ap;
    char line[512];
    int n;

    va_start(ap, fmt);
    if (g_run == NULL) {
        vprintf(fmt, ap);
        va_end(ap);
        return;
    }
    n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if ((size_t)n >= sizeof(line)) {
        n = (int)sizeof(line) - 1;
    }
    if (g_run->len + (size_t)n > sizeof(g_run->buf)) {
        writeProgress(g_run);
    }
    memcpy(g_run->buf + g_run->len, line, (size_t)n);
    // After the copy: the parent never writes half a line.
    g_run->len += (size_t)n;
    if (g_out_is_tty) {
        writeProgress(g_run);
    }
}

// Pass a request to stop (an interrupt from the terminal, a scheduler's
// SIGTERM) on to the child, which then ends as it would alone and is
// reported as such.  Only async-signal-safe calls.
static void forwardSignal(int sig)
{
    if (g_child > 0) {
        kill(g_child, sig);
    }
}

// The name of a signal as users know it from kill(1).
static const char *signalName(int sig)
{
    static const struct {
        int sig;
        const char *name;
    } names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
    };
    size_t i;

    for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        if (names[i].sig == sig) {
            return names[i].name;
        }
    }
    return "an unnamed signal";
}

// Write the line that tells how the child ended by `sig` at `stage`: a
// crash inside the library while it read or shut down, a crash of the
// tool's own, or a signal sent to the run (a stop request, the kernel's
// out-of-memory kill, a closed output pipe).
static void reportSignal(int sig, int stage)
{
    static const char *const where[] = {
        "before the product was opened",
        "while reading the product",
        "while writing the images",
        "while closing the HDF5 library",
    };
    const char *when = stage >= 0 && stage <= STAGE_CLOSING ? where[stage] : where[0];
    bool crash = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                 sig == SIGABRT || sig == SIGTRAP || sig == SIGSYS;

    if (crash && (stage == STAGE_READING || stage == STAGE_CLOSING)) {
        fprintf(stderr, "[ERROR] the HDF5 library crashed %s (signal %d, %s).\n", when, sig,
                signalName(sig));
    } else if (crash) {
        fprintf(stderr, "[ERROR] fts_cam_dump crashed %s (signal %d, %s).\n", when, sig,
                signalName(sig));
    } else {
        fprintf(stderr, "[ERROR] the run was ended by signal %d (%s) %s.\n", sig, signalName(sig),
                when);
    }
}

// Go on with the run in a child process and watch it from this one.  In
// the child (or where no child can be started: the run then goes on
// unwatched) this returns SUPERVISE_CHILD and the caller runs the product.
// In the parent it returns once the child has ended: SUPERVISE_EXITED with
// the child's exit status in *status, or SUPERVISE_SIGNALED after the line
// naming the signal that ended it.
int superviseRun(int *status)
{
    int iret = SUPERVISE_CHILD;
    void *shared = MAP_FAILED;
    pid_t pid;
    int wstatus = 0;
    struct sigaction sa;
    static const int forwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    size_t i;

    shared =
        mmap(NULL, sizeof(SharedRun), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        goto exit_func;
    }

    // Nothing buffered may be written twice.
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid < 0) {
        munmap(shared, sizeof(SharedRun));
        goto exit_func;
    }
    if (pid == 0) {
        // Not to outlive a parent killed outright.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        g_run = (SharedRun *)shared;
        g_run->stage = STAGE_START;
        g_out_is_tty = isatty(STDOUT_FILENO) == 1;
        goto exit_func;
    }

    g_child = pid;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    for (i = 0; i < sizeof(forwarded) / sizeof(forwarded[0]); i++) {
        sigaction(forwarded[i], &sa, NULL);
    }
    // The report goes to standard error even when no one reads it any more.
    signal(SIGPIPE, SIG_IGN);

    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "[ERROR] waitpid() failure.\n");
            *status = 40;
            iret = SUPERVISE_SIGNALED;
            goto exit_func;
        }
    }
    // Whatever the run printed and did not write out goes first.
    writeProgress((SharedRun *)shared);
    if (WIFSIGNALED(wstatus)) {
        reportSignal(WTERMSIG(wstatus), ((SharedRun *)shared)->stage);
        iret = SUPERVISE_SIGNALED;
    } else {
        *status = WEXITSTATUS(wstatus);
        iret = SUPERVISE_EXITED;
    }

exit_func:
    return iret;
}

// Allow `access` (as far as the ruleset handles it) beneath `path`.
// Returns 0, or -1 when the path cannot be opened or the rule not added.
static int allowBeneath(int ruleset_fd, const char *path, uint64_t access, uint64_t handled,
                        int open_flags)
{
    int iret = 0;
    PathBeneathAttr rule;

    rule.allowed_access = access & handled;
    rule.parent_fd = open(path, O_PATH | O_CLOEXEC | open_flags);
    if (rule.parent_fd < 0) {
        iret = -1;
        goto exit_func;
    }
    if (syscall(SYS_landlock_add_rule, ruleset_fd, FTS_LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        iret = -1;
        goto exit_func;
    }

exit_func:
    if (rule.parent_fd >= 0) {
        close(rule.parent_fd);
        rule.parent_fd = -1;
    }
    return iret;
}

// Confine this process, for the rest of its life, to what a run needs:
// reading the product `fname` and the library's filter plugins (the folders
// of HDF5_PLUGIN_PATH, else the library's default folder), and creating,
// writing and truncating regular files beneath `out_dir` ("" is the root).
// Nothing else can be read, written, created, renamed, removed or run, no
// TCP port bound or connected, and no process outside signalled.  Files
// already open (standard output and error) stay usable.  Best effort:
// each right only as far as the kernel's Landlock version knows it, and
// where the kernel has no Landlock, or it is disabled or refused, the run
// goes on unconfined.
//
// With CONFINE_SANITIZER_RUNTIME (sanitizer builds) everything may also be
// read and run, but still nothing written outside `out_dir`: the sanitizer
// reads /proc to find leaks and bound memory, and runs its symbolizer to
// name the frames of a report.  Returns the Landlock version in force, 0 if
// none.
int confineRun(const char *fname, const char *out_dir, unsigned flags)
{
    int iret = 0;
    long abi;
    int ruleset_fd = -1;
    RulesetAttr attr;
    const char *plugins;
    char dir[4096];
    const char *p;
    const char *end;
    size_t len;

    abi = syscall(SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        goto exit_func;
    }
    memset(&attr, 0, sizeof(attr));
    attr.handled_access_fs = FS_RIGHTS_V1;
    if (abi >= 2) {
        attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abi >= 4) {
        attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    }
    if (abi >= 5) {
        attr.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    if (abi >= 6) {
        attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    }
    ruleset_fd = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0);
    if (ruleset_fd < 0) {
        goto exit_func;
    }

    // A product that cannot be opened gets no rule: the library then fails
    // to open it as it would have anyway.
    allowBeneath(ruleset_fd, fname, LANDLOCK_ACCESS_FS_READ_FILE, attr.handled_access_fs, 0);

    plugins = getenv("HDF5_PLUGIN_PATH");
    if (plugins == NULL) {
        plugins = PLUGIN_DIR_DEFAULT;
    }
    for (p = plugins; *p != '\0'; p = *end == ':' ? end + 1 : end) {
        end = strchr(p, ':');
        if (end == NULL) {
            end = p + strlen(p);
        }
        len = (size_t)(end - p);
        if (len > 0 && len < sizeof(dir)) {
            memcpy(dir, p, len);
            dir[len] = '\0';
            allowBeneath(ruleset_fd, dir,
                         LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR,
                         attr.handled_access_fs, O_DIRECTORY);
        }
    }

    if ((flags & CONFINE_SANITIZER_RUNTIME) != 0) {
        allowBeneath(ruleset_fd, "/",
                     LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                         LANDLOCK_ACCESS_FS_EXECUTE,
                     attr.handled_access_fs, O_DIRECTORY);
    }

    allowBeneath(ruleset_fd, out_dir[0] != '\0' ? out_dir : "/",
                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE |
                     LANDLOCK_ACCESS_FS_TRUNCATE,
                 attr.handled_access_fs, O_DIRECTORY);

    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
        goto exit_func;
    }
    iret = (int)abi;

exit_func:
    if (ruleset_fd >= 0) {
        close(ruleset_fd);
        ruleset_fd = -1;
    }
    return iret;
}
