// Confining a run's system calls with a seccomp filter
// (confine_seccomp.cpp): its shared part built once for many workers, and
// the whole filter loaded in one.
#ifndef FTS_CAM_DUMP_CONFINE_SECCOMP_H
#define FTS_CAM_DUMP_CONFINE_SECCOMP_H

#include "confine_types.h"

int prepareSyscallFilter(unsigned flags);
int loadSyscallFilter(unsigned flags, ConfineFailure *why);

#endif
