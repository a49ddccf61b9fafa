// What a run of fts_cam_dump_all would do, said without doing it
// (dry_run.cpp).
#ifndef FTS_CAM_DUMP_DRY_RUN_H
#define FTS_CAM_DUMP_DRY_RUN_H

#include "archive_list.h"

int dryRun(const char *out_root, bool force, bool refused, ProductList *list, const Gathered *g);

#endif
