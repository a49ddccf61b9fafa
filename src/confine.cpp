// Confining a run.  A product comes from anywhere and is read through the
// HDF5 library, whose faults a crafted product could exploit.  Before the
// product is opened, the worker (supervise.cpp) confines itself: with
// Landlock (confine_landlock.cpp), so that it can read only the product
// (and the library's filter plugins) and create and write files only
// beneath the output directory; and with a system-call filter
// (confine_seccomp.cpp), so that whatever Landlock leaves open on the
// kernel it runs on, it cannot reach out (sockets, programs, other
// processes, the terminal, file modes and owners).
#include "confine.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Confine this process, for the rest of its life, to what a run needs.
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
// run, no process made but threads, no other process read or traced, no
// terminal driven, no mode, owner, time or attribute of any file changed,
// whatever Landlock offers.
//
// Both need no_new_privs, which also keeps any program from gaining rights
// (a set-user-ID one).  Best effort: where the kernel has no Landlock or no
// seccomp, or either is disabled or refused, the run goes on with what
// could be had.  With CONFINE_SANITIZER_RUNTIME (sanitizer builds)
// everything may also be read and run, and processes made and traced, but
// still nothing written outside `out_dir`: the sanitizer reads /proc to
// find leaks and bound memory, stops its threads by tracing them, and runs
// its symbolizer to name the frames of a report.  Says in `how` what is in
// force.
void confineRun(const char *fname, const char *out_dir, unsigned flags, Confinement *how)
{
    how->landlock_abi = 0;
    how->filtered = false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        how->landlock.step = "prctl(PR_SET_NO_NEW_PRIVS)";
        how->landlock.err = errno;
        how->filter = how->landlock;
        return;
    }
    how->landlock_abi = restrictPaths(fname, out_dir, flags, &how->landlock);
    how->filtered = loadSyscallFilter(flags, &how->filter) == 0;
}

// The line that says what confineRun put in force, without its newline,
// into `buf` (cut to fit), which is returned:
//   [CONFINEMENT] Landlock ABI <n>; system-call filter loaded
// and where either is not in force, "no Landlock (<step>: <error>)" or
// "system-call filter not loaded (<step>: <error>)" in its place (the
// error left out where there is none).
const char *describeConfinement(const Confinement *how, char *buf, size_t size)
{
    char landlock[160];
    char filter[160];

    if (how->landlock_abi > 0) {
        snprintf(landlock, sizeof(landlock), "Landlock ABI %d", how->landlock_abi);
    } else if (how->landlock.err != 0) {
        snprintf(landlock, sizeof(landlock), "no Landlock (%s: %s)", how->landlock.step,
                 strerror(how->landlock.err));
    } else {
        snprintf(landlock, sizeof(landlock), "no Landlock (%s)", how->landlock.step);
    }
    if (how->filtered) {
        snprintf(filter, sizeof(filter), "system-call filter loaded");
    } else if (how->filter.err != 0) {
        snprintf(filter, sizeof(filter), "system-call filter not loaded (%s: %s)", how->filter.step,
                 strerror(how->filter.err));
    } else {
        snprintf(filter, sizeof(filter), "system-call filter not loaded (%s)", how->filter.step);
    }
    snprintf(buf, size, "[CONFINEMENT] %s; %s", landlock, filter);
    return buf;
}
