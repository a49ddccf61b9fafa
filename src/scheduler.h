// Running the products of an archive run, up to `jobs` workers at once
// (scheduler.cpp).
#ifndef FTS_CAM_DUMP_SCHEDULER_H
#define FTS_CAM_DUMP_SCHEDULER_H

#include "archive_list.h"
#include "archive_state.h"
#include "journal.h"
#include "progress_line.h"

#include <cstdint>

// What one product's run may take: its time (seconds; 0 for no limit)
// and the bytes its images may take in all: OUTPUT_LIMIT_DEFAULT (a bound
// from the product's size), OUTPUT_LIMIT_BYTES (`output_bytes`) or
// OUTPUT_LIMIT_NONE.
#define OUTPUT_LIMIT_DEFAULT 0
#define OUTPUT_LIMIT_BYTES 1
#define OUTPUT_LIMIT_NONE 2

struct RunLimits {
    double timeout;
    int output;
    uint64_t output_bytes;
};

uint64_t defaultOutputLimit(uint64_t product_size);
int runProducts(const ArchiveState *st, Journal *journal, ProductList *list, const char *out_root,
                int jobs, bool force, const RunLimits *limits, double progress_every,
                RunTally *tally);

#endif
