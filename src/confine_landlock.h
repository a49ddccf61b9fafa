// Confining a run's paths with Landlock (confine_landlock.cpp).
#ifndef FTS_CAM_DUMP_CONFINE_LANDLOCK_H
#define FTS_CAM_DUMP_CONFINE_LANDLOCK_H

#include <cstddef>

#include "confine_types.h"

int restrictPaths(const char *fname, const char *out_dir, unsigned flags,
                  ConfineFailure *why = NULL);

#endif
