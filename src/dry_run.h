// What a run of fts_cam_dump_all would do, said without doing it
// (dry_run.cpp).
#ifndef FTS_CAM_DUMP_DRY_RUN_H
#define FTS_CAM_DUMP_DRY_RUN_H

#include "archive_list.h"

// How a dry run lists what it would do: lines for people, tab-separated
// fields (names quoted as in status.txt), or NUL-terminated fields with
// the names' bytes as they are.
enum class ListFormat {
    Text,
    Tsv,
    Nul,
};

int dryRun(const char *out_root, bool force, bool refused, ListFormat format, ProductList *list,
           const Gathered *g);

#endif
