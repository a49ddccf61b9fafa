// fts_cam_dump_all: its command line and run sequence (dump_all.cpp).
#ifndef FTS_CAM_DUMP_DUMP_ALL_H
#define FTS_CAM_DUMP_DUMP_ALL_H

#include "archive_list.h"
#include "dry_run.h"
#include "scheduler.h"

// Most --name and --exclude patterns, each.
#define MAX_PATTERNS 64

// The command line of fts_cam_dump_all.
struct ArchiveOptions {
    int jobs;            // products at once
    bool force;          // extract products whose status says 0 again
    const char *from;    // list file, "-" for standard input; null if none
    bool null_separated; // the list is NUL-separated (-0)
    const char *base;    // --base: products named or listed take output names below it
    bool take_over;      // --take-over: claims found are left by runs that are over
    RunLimits limits;    // --timeout and --max-bytes
    WalkRules rules;     // --name and --exclude: the patterns below
    const char *names[MAX_PATTERNS];
    const char *excludes[MAX_PATTERNS];
    bool dry_run;           // -n, --dry-run: say what would be done, do nothing
    ListFormat list_format; // --list-format: how the dry run lists it
    bool force_root;        // --force-root: an OUT_ROOT that holds products is used anyway
    double progress_every;  // seconds between plain progress lines off a terminal; 0: none
    const char *out_root;   // OUT_ROOT
    char **operands;        // products and folders
    int noperands;
};

// What parseArchiveArgs found: a run to make with the options, or --help
// or --version asked, or a wrong command line (told on standard error).
enum class ParsedArgs {
    Run,
    Help,
    Version,
    Wrong,
};

void printArchiveHelp();
ParsedArgs parseArchiveArgs(int argc, char **argv, ArchiveOptions *opts);
int defaultJobs();
void releaseCode();
int dumpAll(const ArchiveOptions *opts);

#endif
