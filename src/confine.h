// Confining a run to its product and output directory: Landlock
// (confine_landlock.h), a system-call filter (confine_seccomp.h), no
// capabilities, no thread once those it needs are started
// (thread_seal.h), and a bound on its memory, put in force by confineRun
// and limitRunMemory (confine.cpp).
#ifndef FTS_CAM_DUMP_CONFINE_H
#define FTS_CAM_DUMP_CONFINE_H

#include <cstddef>
#include <cstdint>

#include "confine_types.h"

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

#endif
