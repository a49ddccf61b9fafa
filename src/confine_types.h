// What the confining units share: the flags a run is confined with, and
// how a mechanism that is not in force says why (confine.h,
// confine_landlock.h, confine_seccomp.h).
#ifndef FTS_CAM_DUMP_CONFINE_TYPES_H
#define FTS_CAM_DUMP_CONFINE_TYPES_H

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

#endif
