// Confining a run.  A product comes from anywhere and is read through the
// HDF5 library, whose faults a crafted product could exploit.  Before the
// product is opened, the worker (supervise.cpp) confines itself: it drops
// every capability (so that running as root overrides nothing); with
// Landlock (confine_landlock.cpp), so that it can read only the product
// (and the library's filter plugins) and create and write files only
// beneath the output directory; with system-call filters
// (confine_seccomp.cpp), so that whatever Landlock leaves open on the
// kernel it runs on, it cannot reach out (sockets, programs, other
// processes, the terminal, file modes and owners), nor, once the threads
// the dump needs are started, start more (thread_seal.h); and with a bound
// on its memory.
#include "confine.h"

#include "confine_landlock.h"
#include "confine_seccomp.h"
#include "thread_seal.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_CLEAR_ALL 4
#endif

// Empty this process's bounding set of capabilities, where it may change
// it (with CAP_SETPCAP, which root has; without it, nothing in it can ever
// be had by a process that runs no program and has no_new_privs set, as a
// confined worker).  The set is passed on to the processes it starts: a
// parent that starts many workers empties it once, before them, and they
// find nothing left to drop.  Returns 0, or -1 with the step that failed
// and its error in *why.
int dropBoundingSet(ConfineFailure *why)
{
    int cap;
    int in_set;

    why->step = NULL;
    why->err = 0;
    for (cap = 0; cap < 64; cap++) {
        in_set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in_set < 0) {
            break; // beyond the last capability the kernel knows
        }
        if (in_set != 1) {
            continue; // dropped already
        }
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EPERM) {
                return 0; // no CAP_SETPCAP: see above
            }
            why->step = "prctl(PR_CAPBSET_DROP)";
            why->err = errno;
            return -1;
        }
    }
    return 0;
}

// Empty this process's capability sets: bounding (dropBoundingSet),
// ambient, inheritable, permitted and effective.  Run as root, the process
// then reaches only what its user and group may by the files' permissions,
// traces no process and reads no process's memory that is not dumpable
// (the parent), and changes no other user's process.  Dropping them needs
// no right; a process that had none changes nothing.  A process that had
// some is made dumpable again after (the kernel makes it not dumpable when
// its capabilities shrink), so that its crash still leaves a core and a
// sanitizer runtime can still stop its threads.  Returns 0, or -1 with the
// step that failed and its error in *why.
int dropCapabilities(ConfineFailure *why)
{
    int iret = 0;
    struct __user_cap_header_struct head;
    struct __user_cap_data_struct data[2];
    bool had = false;
    int i;

    why->step = NULL;
    why->err = 0;
    if (dropBoundingSet(why) != 0) {
        iret = -1;
        goto exit_func;
    }
    memset(&head, 0, sizeof(head));
    memset(data, 0, sizeof(data));
    head.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &head, data) != 0) {
        why->step = "capget";
        why->err = errno;
        iret = -1;
        goto exit_func;
    }
    for (i = 0; i < 2; i++) {
        had = had || data[i].effective != 0 || data[i].permitted != 0 || data[i].inheritable != 0;
    }
    // Kernels before 4.3 have no ambient set.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        why->step = "prctl(PR_CAP_AMBIENT_CLEAR_ALL)";
        why->err = errno;
        iret = -1;
        goto exit_func;
    }
    if (!had) {
        goto exit_func;
    }
    memset(data, 0, sizeof(data));
    if (syscall(SYS_capset, &head, data) != 0) {
        why->step = "capset";
        why->err = errno;
        iret = -1;
        goto exit_func;
    }
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

exit_func:
    return iret;
}

// Confine this process, for the rest of its life, to what a run needs.
//
// Capabilities (dropCapabilities): none, so that as root it overrides no
// file's permissions and reaches no process the user could not.
//
// Paths (Landlock): it may read the product `fname`, the library's filter
// plugins (the folders of HDF5_PLUGIN_PATH, else the library's default
// folder) and the libraries they load, and create, write and truncate
// regular files beneath `out_dir` ("" is the root).  Nothing else can be
// read, written, created, renamed, removed or run, no TCP port bound or
// connected, and no process outside signalled.  Files already open
// (standard output and error) stay usable.  Each right only as far as the
// kernel's Landlock version knows it.
//
// Calls (seccomp, loadSyscallFilter): no socket of any family, no program
// run, no process made but threads, no other process read, traced,
// signalled or changed (its limits, priority, CPUs, scheduling, memory),
// no terminal driven, no mode, owner, time or attribute of any file
// changed, whatever Landlock offers.  Once the run has started the threads
// it needs, it can start no more (thread_seal.h: armed here).
//
// The filter needs no_new_privs, which also keeps any program from gaining
// rights (a set-user-ID one).  Best effort: where the kernel has no
// Landlock or no seccomp, or either is disabled or refused, the run goes
// on with what could be had.  With CONFINE_SANITIZER_RUNTIME (sanitizer
// builds) everything may also be read and run, and processes made and
// traced, but still nothing written outside `out_dir`: the sanitizer reads
// /proc to find leaks and bound memory, stops its threads by tracing them,
// and runs its symbolizer to name the frames of a report.  Says in `how`
// what is in force.
void confineRun(const char *fname, const char *out_dir, unsigned flags, Confinement *how)
{
    how->landlock_abi = 0;
    how->filtered = false;
    how->memory_limited = false;
    how->memory_allowance = 0;
    how->memory.step = NULL;
    how->memory.err = 0;
    how->caps_dropped = dropCapabilities(&how->caps) == 0;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        how->landlock.step = "prctl(PR_SET_NO_NEW_PRIVS)";
        how->landlock.err = errno;
        how->filter = how->landlock;
        return;
    }
    how->landlock_abi = restrictPaths(fname, out_dir, flags, &how->landlock);
    how->filtered = loadSyscallFilter(flags, &how->filter) == 0;
    armThreadSeal();
}

// Bound the memory this process may take from now on (its data segment
// and every private writable mapping: RLIMIT_DATA) to what it holds now,
// as /proc/self/statm open at `statm_fd` says, plus `allowance` bytes, or
// to the limit already set where that is lower.  Neither limit can be
// raised again without capabilities.  A run that needs more has its
// allocations fail (the library's and the tool's), and ends as any run
// whose memory runs out, rather than by the kernel's out-of-memory killer
// once the machine's memory is gone.  Returns 0 with the allowance in
// force in how->memory_allowance, or -1 with why in how->memory.
int limitRunMemory(uint64_t allowance, int statm_fd, Confinement *how)
{
    int iret = 0;
    char text[256];
    ssize_t n;
    unsigned long long pages[6];
    uint64_t held;
    uint64_t limit;
    struct rlimit lim;
    long page = sysconf(_SC_PAGESIZE);

    how->memory_limited = false;
    how->memory.step = "reading /proc/self/statm";
    how->memory.err = 0;
    how->memory_allowance = 0;
    n = statm_fd >= 0 ? pread(statm_fd, text, sizeof(text) - 1, 0) : -1;
    if (n <= 0) {
        how->memory.err = statm_fd < 0 ? EBADF : n < 0 ? errno : 0;
        iret = -1;
        goto exit_func;
    }
    text[n] = '\0';
    // size resident shared text lib data: the sixth, data and stack, counts
    // what RLIMIT_DATA does (and the stack, a little more).
    if (sscanf(text, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2], &pages[3],
               &pages[4], &pages[5]) != 6 ||
        page <= 0 || pages[5] > UINT64_MAX / (uint64_t)page / 2) {
        iret = -1;
        goto exit_func;
    }
    held = (uint64_t)pages[5] * (uint64_t)page;
    limit = allowance > UINT64_MAX - held ? UINT64_MAX : held + allowance;
    how->memory.step = "setrlimit(RLIMIT_DATA)";
    if (getrlimit(RLIMIT_DATA, &lim) != 0) {
        how->memory.err = errno;
        iret = -1;
        goto exit_func;
    }
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > limit) {
        lim.rlim_max = limit;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
    }
    if (setrlimit(RLIMIT_DATA, &lim) != 0) {
        how->memory.err = errno;
        iret = -1;
        goto exit_func;
    }
    how->memory_limited = true;
    how->memory.step = NULL;
    how->memory_allowance = lim.rlim_cur > held ? lim.rlim_cur - held : 0;

exit_func:
    return iret;
}

// `what` and, in brackets, the step of `why` and its error (left out where
// there is none), into `buf`.
static void describeFailure(char *buf, size_t size, const char *what, const ConfineFailure *why)
{
    const char *step = why->step != NULL ? why->step : "unknown step";

    if (why->err != 0) {
        snprintf(buf, size, "%s (%s: %s)", what, step, strerror(why->err));
    } else {
        snprintf(buf, size, "%s (%s)", what, step);
    }
}

// The line that says what confineRun and limitRunMemory put in force,
// without its newline, into `buf` (cut to fit), which is returned:
//   [CONFINEMENT] Landlock ABI <n>; system-call filter loaded
// and where either is not in force, "no Landlock (<step>: <error>)" or
// "system-call filter not loaded (<step>: <error>)" in its place (the
// error left out where there is none); then, only where they failed,
// "; capabilities kept (<step>: <error>)" and "; memory not limited
// (<step>: <error>)".
const char *describeConfinement(const Confinement *how, char *buf, size_t size)
{
    char landlock[160];
    char filter[160];
    char caps[160] = "";
    char memory[160] = "";

    if (how->landlock_abi > 0) {
        snprintf(landlock, sizeof(landlock), "Landlock ABI %d", how->landlock_abi);
    } else {
        describeFailure(landlock, sizeof(landlock), "no Landlock", &how->landlock);
    }
    if (how->filtered) {
        snprintf(filter, sizeof(filter), "system-call filter loaded");
    } else {
        describeFailure(filter, sizeof(filter), "system-call filter not loaded", &how->filter);
    }
    if (!how->caps_dropped) {
        describeFailure(caps, sizeof(caps), "; capabilities kept", &how->caps);
    }
    if (!how->memory_limited && how->memory.step != NULL) {
        describeFailure(memory, sizeof(memory), "; memory not limited", &how->memory);
    }
    snprintf(buf, size, "[CONFINEMENT] %s; %s%s%s", landlock, filter, caps, memory);
    return buf;
}
