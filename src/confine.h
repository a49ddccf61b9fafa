// Confining a run to its product and output directory: Landlock
// (confine_landlock.cpp), a system-call filter (confine_seccomp.cpp), no
// capabilities, no thread once those it needs are started
// (thread_seal.h), and a bound on its memory, put in force by confineRun
// and limitRunMemory (confine.cpp).
#ifndef FTS_CAM_DUMP_CONFINE_H
#define FTS_CAM_DUMP_CONFINE_H

#include <cstddef>
#include <cstdint>

// Flags of confineRun: let a sanitizer runtime read and run what it needs;
// let the run remove files beneath its output directory (the files its
// writers made ahead of a point that failed: writers_ahead.h).
#define CONFINE_SANITIZER_RUNTIME 1u
#define CONFINE_MAY_REMOVE 2u

// Why a mechanism is not in force: the call or step that failed, and its
// error (errno; 0 where there is none).
struct ConfineFailure {
    const char *step;
    int err;
};

// What confineRun and limitRunMemory put in force: the Landlock version
// (0 for none); whether the system-call filter is installed; whether the
// capabilities were dropped; whether the memory is bounded, and how much
// it may take; for each not in force, why.
struct Confinement {
    int landlock_abi;
    ConfineFailure landlock;
    bool filtered;
    ConfineFailure filter;
    bool caps_dropped;
    ConfineFailure caps;
    bool memory_limited;
    uint64_t memory_allowance;
    ConfineFailure memory;
};

void confineRun(const char *fname, const char *out_dir, unsigned flags, Confinement *how);
int limitRunMemory(uint64_t allowance, int statm_fd, Confinement *how);
const char *describeConfinement(const Confinement *how, char *buf, size_t size);
int dropBoundingSet(ConfineFailure *why);
int dropCapabilities(ConfineFailure *why);
int restrictPaths(const char *fname, const char *out_dir, unsigned flags,
                  ConfineFailure *why = NULL);
int prepareSyscallFilter(unsigned flags);
int loadSyscallFilter(unsigned flags, ConfineFailure *why);

#endif
