// Confining a run to its product and output directory: Landlock
// (confine_landlock.cpp) and a system-call filter (confine_seccomp.cpp),
// put in force together by confineRun (confine.cpp).
#ifndef FTS_CAM_DUMP_CONFINE_H
#define FTS_CAM_DUMP_CONFINE_H

#include <cstddef>

// Flag of confineRun: let a sanitizer runtime read and run what it needs.
#define CONFINE_SANITIZER_RUNTIME 1u

// Why a mechanism is not in force: the call or step that failed, and its
// error (errno; 0 where there is none).
struct ConfineFailure {
    const char *step;
    int err;
};

// What confineRun put in force: the Landlock version (0 for none), and
// whether the system-call filter is installed; for each not in force, why.
struct Confinement {
    int landlock_abi;
    ConfineFailure landlock;
    bool filtered;
    ConfineFailure filter;
};

void confineRun(const char *fname, const char *out_dir, unsigned flags, Confinement *how);
const char *describeConfinement(const Confinement *how, char *buf, size_t size);
int restrictPaths(const char *fname, const char *out_dir, unsigned flags,
                  ConfineFailure *why = NULL);
int prepareSyscallFilter(unsigned flags);
int loadSyscallFilter(unsigned flags, ConfineFailure *why);

#endif
