// Running the products of an archive run, up to `jobs` workers at once
// (scheduler.cpp).
#ifndef FTS_CAM_DUMP_SCHEDULER_H
#define FTS_CAM_DUMP_SCHEDULER_H

#include "archive_list.h"
#include "archive_state.h"
#include "journal.h"
#include "progress_line.h"

int runProducts(const ArchiveState *st, Journal *journal, ProductList *list, const char *out_root,
                int jobs, bool force, RunTally *tally);

#endif
