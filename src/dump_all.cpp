// fts_cam_dump_all: extract the CAM JPEG images of a whole archive of FTS
// Level-1B products, each exactly as fts_cam_dump extracts one, in child
// processes of one command.  This unit holds the command's entry, its
// options and its run sequence.
#include "dump_all.h"

#include "archive_list.h"
#include "archive_state.h"
#include "claims.h"
#include "dry_run.h"
#include "exit_status.h"
#include "journal.h"
#include "main.h"
#include "product_path.h"
#include "run_link.h"
#include "scheduler.h"
#include "status_line.h"
#include "supervise.h"
#include "util.h"

#include <fcntl.h>
#include <getopt.h>
#include <link.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef FTS_VERSION
#define FTS_VERSION "unknown"
#endif

// Print the help text on standard output.
void printArchiveHelp()
{
    printf("Usage: fts_cam_dump_all [OPTION]... OUT_ROOT [PRODUCT | FOLDER]...\n"
           "Extract the camera images of many FTS Level-1B products, each exactly as\n"
           "fts_cam_dump extracts one, in a process of its own: its images into\n"
           "OUT_ROOT/<name>/, what fts_cam_dump prints into OUT_ROOT/<name>.log, and its\n"
           "exit status into OUT_ROOT/status.txt.\n"
           "\n"
           "  -j, --jobs N     products at once (default: the CPUs this process may run\n"
           "                   on, here %d)\n"
           "  -n, --dry-run    say what would be extracted, skipped and passed over, and\n"
           "                   why, one a line on standard output; write nothing\n"
           "      --list-format text|tsv|nul\n"
           "                   the dry run's list for programs: action, last status,\n"
           "                   output name and product, tab-separated (names quoted as\n"
           "                   in status.txt) or each field ended by a NUL byte\n"
           "      --force      extract again the products already extracted with status 0\n"
           "      --from FILE  also the products listed in FILE, one per line (\"-\":\n"
           "                   standard input)\n"
           "  -0, --null       the list of --from is NUL-separated, as find -print0 writes\n"
           "      --name GLOB  a FOLDER gives only files whose name matches GLOB (as find\n"
           "                   -name; may be given more than once)\n"
           "      --exclude GLOB\n"
           "                   a FOLDER gives no file or folder whose name matches GLOB\n"
           "      --base DIR   <name> is the path below DIR, as if found in the folder DIR\n"
           "                   (each product and FOLDER given must lie below it)\n"
           "      --take-over  take over the claims of runs known to be over (an array\n"
           "                   task run again, say), though other runs hold OUT_ROOT\n"
           "      --timeout SECONDS\n"
           "                   end the run of a product that takes longer than SECONDS\n"
           "                   (status 40)\n"
           "      --max-bytes SIZE\n"
           "                   refuse, before its first image, a product whose images\n"
           "                   would take more than SIZE bytes in all (K, M, G, T: KiB\n"
           "                   to TiB; none: no limit; default: 16 times the product's\n"
           "                   size plus 256 MiB)\n"
           "      --progress-every SECONDS\n"
           "                   off a terminal, a progress line every SECONDS (default\n"
           "                   60; 0: none)\n"
           "      --force-root use an OUT_ROOT that holds products and no state of this\n"
           "                   command (refused otherwise: is it the archive?)\n"
           "      --help       print this text and exit\n"
           "      --version    print the version and exit\n"
           "\n"
           "A FOLDER gives every regular file below it, at any depth, whose name "
           "contains\n" PRODUCT_MARKER
           " and that is an HDF5 file (others are counted and passed over), but in\n"
           "folders it cannot read (said, and counted as a failure) and in folders that\n"
           "hold this command's state (an older OUT_ROOT); <name> is its path below the\n"
           "folder less the extension.  A PRODUCT named or listed gives <name> from its\n"
           "file name less the extension; a listed one that is gone is passed over.\n"
           "Each product's end is recorded as it comes; status.txt is brought up to date\n"
           "every few seconds and at the end.  A product recorded with 0, unchanged\n"
           "since, is not extracted again (but with --force), whatever ended the run\n"
           "that extracted it.\n"
           "\n"
           "What is left to do: a run that leaves products failed or not started lists\n"
           "them, one a line, in OUT_ROOT/.fts_cam_dump_all/left/<id> (the same command\n"
           "run again rewrites it), which its closing line names; awk '$1 != 0'\n"
           "OUT_ROOT/status.txt lists every product whose last extraction failed.\n"
           "Running the same command again extracts what is left.\n"
           "\n"
           "Exit status: 0 if every product ended with 0, 40 if not (or a path could\n"
           "not be read), 10 for a wrong command line.\n",
           defaultJobs());
}

// Say what is wrong with the command line, and where to find how it goes.
static void wrongUsage(const char *fmt, const char *what)
{
    fprintf(stderr, "fts_cam_dump_all: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\nTry 'fts_cam_dump_all --help' for more information.\n");
}

// The number of products run at once by default: the CPUs this process
// may run on (so that a Slurm allocation or a cgroup's CPU set is
// respected), at most MAX_WORKERS.
int defaultJobs()
{
    int n = usableCpus();

    if (n < 1) {
        n = 1;
    }
    return n > MAX_WORKERS ? MAX_WORKERS : n;
}

// Parse a whole number of jobs, 1 to MAX_WORKERS.  Returns it, or -1.
static int parseJobs(const char *text)
{
    char *end = NULL;
    long v;

    if (text[0] < '0' || text[0] > '9') {
        return -1;
    }
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > MAX_WORKERS) {
        return -1;
    }
    return (int)v;
}

// Parse a number of seconds for --timeout: a positive decimal number (a
// fraction allowed).  Returns it, or -1.
static double parseSeconds(const char *text)
{
    char *end = NULL;
    double v;

    if (text[0] < '0' || text[0] > '9') {
        return -1;
    }
    errno = 0;
    v = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v > 0) || v > 1e9) {
        return -1;
    }
    return v;
}

// Parse a size for --max-bytes into *limits: a whole number of bytes, or
// of KiB, MiB, GiB or TiB with the suffix K, M, G or T, or "none".
// Returns 0, or -1.
static int parseMaxBytes(const char *text, RunLimits *limits)
{
    static const char suffixes[] = "KMGT";
    char *end = NULL;
    unsigned long long v;
    const char *suffix;
    int shift = 0;

    if (strcmp(text, "none") == 0) {
        limits->output = OUTPUT_LIMIT_NONE;
        return 0;
    }
    if (text[0] < '0' || text[0] > '9') {
        return -1;
    }
    errno = 0;
    v = strtoull(text, &end, 10);
    if (errno != 0) {
        return -1;
    }
    if (*end != '\0') {
        suffix = strchr(suffixes, *end);
        if (suffix == NULL || end[1] != '\0') {
            return -1;
        }
        shift = 10 * (int)(suffix - suffixes + 1);
    }
    if (shift > 0 && v > (UINT64_MAX >> shift)) {
        return -1;
    }
    limits->output = OUTPUT_LIMIT_BYTES;
    limits->output_bytes = (uint64_t)v << shift;
    return 0;
}

// Parse the command line into *opts: GNU-style options in any order (and
// "--" before operands that begin with "-"), OUT_ROOT, then the products
// and folders.  Returns ParsedArgs::Run, Help, Version, or Wrong
// after a line that says what is wrong.
ParsedArgs parseArchiveArgs(int argc, char **argv, ArchiveOptions *opts)
{
    static const struct option longopts[] = {
        {"jobs", required_argument, NULL, 'j'},
        {"force", no_argument, NULL, 'f'},
        {"from", required_argument, NULL, 'F'},
        {"null", no_argument, NULL, '0'},
        {"base", required_argument, NULL, 'B'},
        {"take-over", no_argument, NULL, 'T'},
        {"timeout", required_argument, NULL, 't'},
        {"max-bytes", required_argument, NULL, 'M'},
        {"name", required_argument, NULL, 'N'},
        {"exclude", required_argument, NULL, 'X'},
        {"dry-run", no_argument, NULL, 'n'},
        {"force-root", no_argument, NULL, 'R'},
        {"list-format", required_argument, NULL, 'L'},
        {"progress-every", required_argument, NULL, 'P'},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    ParsedArgs iret = ParsedArgs::Run;
    int c;
    char shortopt[3] = "-?";
    bool list_format_given = false;

    memset(opts, 0, sizeof(*opts));
    opts->jobs = defaultJobs();
    opts->progress_every = DEFAULT_PROGRESS_EVERY;
    // The patterns point into argv.
    opts->rules.names = opts->names;
    opts->rules.excludes = opts->excludes;
    optind = 0;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":j:0n", longopts, NULL)) != -1) {
        switch (c) {
            case 'j':
                opts->jobs = parseJobs(optarg);
                if (opts->jobs < 0) {
                    char range[64];
                    snprintf(range, sizeof(range), "%d", MAX_WORKERS);
                    fprintf(stderr,
                            "fts_cam_dump_all: -j takes a whole number from 1 to %s, not '%s'.\n"
                            "Try 'fts_cam_dump_all --help' for more information.\n",
                            range, optarg);
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                break;
            case 'f':
                opts->force = true;
                break;
            case 'F':
                if (opts->from != NULL) {
                    wrongUsage("--from is given more than once.%s", "");
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                opts->from = optarg;
                break;
            case '0':
                opts->null_separated = true;
                break;
            case 'B':
                if (optarg[0] == '\0') {
                    wrongUsage("--base is an empty string.%s", "");
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                opts->base = optarg;
                break;
            case 'T':
                opts->take_over = true;
                break;
            case 't':
                opts->limits.timeout = parseSeconds(optarg);
                if (opts->limits.timeout < 0) {
                    wrongUsage("--timeout takes a number of seconds above 0, not '%s'.", optarg);
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                break;
            case 'M':
                if (parseMaxBytes(optarg, &opts->limits) != 0) {
                    wrongUsage("--max-bytes takes a number of bytes (with K, M, G or T: KiB, "
                               "MiB, GiB or TiB) or none, not '%s'.",
                               optarg);
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                break;
            case 'N':
            case 'X':
                if ((c == 'N' ? opts->rules.nnames : opts->rules.nexcludes) >= MAX_PATTERNS) {
                    wrongUsage("--name and --exclude take at most 64 patterns each.%s", "");
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                if (c == 'N') {
                    opts->names[opts->rules.nnames++] = optarg;
                } else {
                    opts->excludes[opts->rules.nexcludes++] = optarg;
                }
                break;
            case 'n':
                opts->dry_run = true;
                break;
            case 'R':
                opts->force_root = true;
                break;
            case 'L':
                if (strcmp(optarg, "text") == 0) {
                    opts->list_format = ListFormat::Text;
                } else if (strcmp(optarg, "tsv") == 0) {
                    opts->list_format = ListFormat::Tsv;
                } else if (strcmp(optarg, "nul") == 0) {
                    opts->list_format = ListFormat::Nul;
                } else {
                    wrongUsage("--list-format takes text, tsv or nul, not '%s'.", optarg);
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                list_format_given = true;
                break;
            case 'P':
                opts->progress_every =
                    optarg[0] == '0' && optarg[1] == '\0' ? 0 : parseSeconds(optarg);
                if (opts->progress_every < 0) {
                    wrongUsage("--progress-every takes a number of seconds (0: no progress lines), "
                               "not '%s'.",
                               optarg);
                    iret = ParsedArgs::Wrong;
                    goto exit_func;
                }
                break;
            case 'h':
                iret = ParsedArgs::Help;
                goto exit_func;
            case 'V':
                iret = ParsedArgs::Version;
                goto exit_func;
            case ':':
                wrongUsage("option '%s' needs a value.",
                           optopt == 'j' && argv[optind - 1][1] != '-' ? "-j" : argv[optind - 1]);
                iret = ParsedArgs::Wrong;
                goto exit_func;
            default:
                if (optopt != 0) {
                    shortopt[1] = (char)optopt;
                    wrongUsage("unknown option '%s'.", shortopt);
                } else {
                    wrongUsage("unknown option '%s'.", argv[optind - 1]);
                }
                iret = ParsedArgs::Wrong;
                goto exit_func;
        }
    }
    if (optind >= argc) {
        wrongUsage("OUT_ROOT is missing.%s", "");
        iret = ParsedArgs::Wrong;
        goto exit_func;
    }
    opts->out_root = argv[optind];
    opts->operands = argv + optind + 1;
    opts->noperands = argc - optind - 1;
    if (opts->out_root[0] == '\0') {
        wrongUsage("OUT_ROOT is an empty string.%s", "");
        iret = ParsedArgs::Wrong;
        goto exit_func;
    }
    if (list_format_given && !opts->dry_run) {
        wrongUsage("--list-format is for the list of --dry-run, which is not given.%s", "");
        iret = ParsedArgs::Wrong;
        goto exit_func;
    }
    if (opts->null_separated && opts->from == NULL) {
        wrongUsage("-0 is for the list of --from, which is not given.%s", "");
        iret = ParsedArgs::Wrong;
        goto exit_func;
    }
    if (opts->noperands == 0 && opts->from == NULL) {
        wrongUsage("no products: name products or folders after OUT_ROOT, or give --from.%s", "");
        iret = ParsedArgs::Wrong;
        goto exit_func;
    }

exit_func:
    return iret;
}

// Gather the products of the command line: each operand a product (a
// regular file) or a folder (what it gives: addFolder, with the rules of
// --name and --exclude, and --base), and the list of --from.  Every path
// that cannot be taken is reported before returning; a folder that gives
// no product is said to; what is passed over is noted in *g.  Returns
// ARCH_OK or the first failure.
static int gatherProducts(const ArchiveOptions *opts, ProductList *list, Gathered *g)
{
    int iret = ARCH_OK;
    int ret = ARCH_OK;
    struct stat st;
    size_t found;
    size_t unreachable;
    int i;
    const bool rules = opts->rules.nnames != 0 || opts->rules.nexcludes != 0;

    for (i = 0; i < opts->noperands && iret != ARCH_NO_MEMORY; i++) {
        const char *path = opts->operands[i];
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            unreachable = g->unreachable;
            ret = addFolder(list, path, opts->out_root, opts->base, &opts->rules, g, &found);
            if (ret == ARCH_OK && found == 0 && g->unreachable == unreachable) {
                fprintf(stderr,
                        "fts_cam_dump_all: no product in %s: no HDF5 file below it, at any "
                        "depth, has " PRODUCT_MARKER " in its name%s.\n",
                        quoteName(path, strlen(path), false).c_str(),
                        rules ? " and is let through by --name and --exclude" : "");
            }
        } else {
            ret = addNamedPath(list, path, FROM_NAMED, opts->base, g);
        }
        if (ret != ARCH_OK && iret == ARCH_OK) {
            iret = ret;
        }
        if (ret == ARCH_NO_MEMORY) {
            iret = ret;
        }
    }
    if (opts->from != NULL && iret != ARCH_NO_MEMORY) {
        ret = readProductList(list, opts->from, opts->null_separated, opts->base, g);
        if (ret != ARCH_OK && (iret == ARCH_OK || ret == ARCH_NO_MEMORY)) {
            iret = ret;
        }
    }
    tellPassedOver(g);
    return iret;
}

// Whether `out_root`, which holds no state of the command, holds products
// (files a folder walk would take), as the archive itself does when the
// command line has its two first operands swapped: with the first of them
// in *first (the walk ends there: the archive is not walked whole for it).
static bool holdsProducts(const char *out_root, std::string *first)
{
    ProductList found;
    Gathered g;
    WalkRules none = {NULL, 0, NULL, 0};
    size_t count = 0;
    struct stat st;
    bool iret = false;

    initProductList(&found);
    g.keep_all = false;
    g.quiet = true;
    g.first_only = true;
    g.not_hdf5 = 0;
    g.unreachable = 0;
    if (stat(out_root, &st) != 0 || !S_ISDIR(st.st_mode) ||
        fstatat(AT_FDCWD, (std::string(out_root) + "/" STATE_DIR).c_str(), &st,
                AT_SYMLINK_NOFOLLOW) == 0) {
        goto exit_func;
    }
    if (addFolder(&found, out_root, NULL, NULL, &none, &g, &count) == ARCH_OK && count > 0) {
        *first = productName(&found, productAt(&found, 0));
        iret = true;
    }

exit_func:
    releaseProductList(&found);
    return iret;
}

// Let go of the pages of the program's own code and read-only data that
// this process has mapped (they stay in the page cache, shared with the
// workers, and come back on the next touch), so that the parent's resident
// memory is its list of products rather than the code the library's start
// ran through.  Only advice: where it fails, nothing changes.
static int releaseSegment(struct dl_phdr_info *info, size_t size, void *data)
{
    const ElfW(Phdr) * ph;
    uintptr_t start;
    uintptr_t end;
    int i;

    (void)size;
    (void)data;
    // The first object is the program itself.
    for (i = 0; i < info->dlpi_phnum; i++) {
        ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD || (ph->p_flags & PF_W) != 0) {
            continue;
        }
        start = (info->dlpi_addr + ph->p_vaddr + 4095) & ~(uintptr_t)4095;
        end = (info->dlpi_addr + ph->p_vaddr + ph->p_memsz) & ~(uintptr_t)4095;
        if (end > start) {
            madvise((void *)start, end - start, MADV_DONTNEED);
        }
    }
    return 1;
}

void releaseCode()
{
    dl_iterate_phdr(releaseSegment, NULL);
}

// Write the products of the run that are left to do (failed, not started,
// or whose end the record could not keep), one a line as status.txt names
// them, to OUT_ROOT/.fts_cam_dump_all/left/<id>, where <id> depends only
// on the products of the run: the same command run again rewrites it, or
// removes it once nothing is left.  Sets *count to their number and *path
// to the file's path as the user would write it.  Returns 0, or -1 after a
// message.
static int writeLeft(const ArchiveState *st, const ProductList *list, const char *out_root,
                     size_t *count, std::string *path)
{
    int iret = 0;
    std::string names;
    std::string text;
    std::string id;
    std::string tmp;
    const ArchProduct *p;
    const char *pname;
    int dir_fd = -1;
    int fd = -1;
    size_t i;

    *count = 0;
    for (i = 0; i < list->count; i++) {
        p = productAt(list, i);
        pname = productName(list, p);
        names.append(pname, (size_t)p->name_len + 1);
        if (p->state == PRODUCT_PENDING ||
            (p->state == PRODUCT_ENDED &&
             (p->status != STATUS_OK ||
              (p->recorded != RECORDED_DONE && p->recorded != RECORDED_DONE_NOW)))) {
            text += quoteName(pname, p->name_len, false) + "\n";
            (*count)++;
        }
    }
    id = workName(names.data(), names.size());
    *path = std::string(out_root) + "/" STATE_DIR "/left/" + id;
    if (mkdirat(st->state_fd, "left", 0777) != 0 && errno != EEXIST) {
        goto failed;
    }
    dir_fd = openat(st->state_fd, "left", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        goto failed;
    }
    if (*count == 0) {
        unlinkat(dir_fd, id.c_str(), 0);
        goto exit_func;
    }
    tmp = id + ".new";
    fd = openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size() || close(fd) != 0) {
        fd = -1;
        unlinkat(dir_fd, tmp.c_str(), 0);
        goto failed;
    }
    fd = -1;
    if (renameat(dir_fd, tmp.c_str(), dir_fd, id.c_str()) != 0) {
        unlinkat(dir_fd, tmp.c_str(), 0);
        goto failed;
    }
    goto exit_func;

failed:
    fprintf(stderr, "fts_cam_dump_all: cannot write %s: %s.\n",
            quoteName(path->data(), path->size(), false).c_str(), strerror(errno));
    iret = -1;

exit_func:
    if (fd >= 0) {
        close(fd);
    }
    if (dir_fd >= 0) {
        close(dir_fd);
    }
    return iret;
}

// The run sequence of the command: gather, sort and check the products,
// take OUT_ROOT's state and its record, leave out those extracted before
// (unless --force), run the rest, fold the record into status.txt and a
// compacted record, list what is left to do and say how the run went.
// Returns the exit status.
int dumpAll(const ArchiveOptions *opts)
{
    int iret = STATUS_OK;
    ProductList list;
    ArchiveState st;
    Journal journal;
    RunTally tally;
    size_t not_started = 0;
    size_t left = 0;
    std::string left_path;
    std::string status_path;
    size_t i;
    double t0;
    struct timespec ts;
    char name[32];
    int ret;
    Gathered gathered;
    EarlierNames earlier;
    std::string first;
    std::string passed;

    initProductList(&list);
    gathered.keep_all = opts->dry_run;
    gathered.quiet = false;
    gathered.not_hdf5 = 0;
    gathered.unreachable = 0;
    st.root_fd = st.state_fd = st.work_fd = st.live_fd = -1;
    st.take_over = opts->take_over;
    journal.fd = journal.lock_fd = -1;
    memset(&tally, 0, sizeof(tally));
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t0 = (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;

    // The library is started once here rather than in every worker: each
    // worker then begins with it ready.  Its start maps several MiB of the
    // program's code that the parent never runs again; those pages are
    // let go before the list is made (releaseCode).
    H5open();
    prepareWorkers();
    releaseCode();

    ret = gatherProducts(opts, &list, &gathered);
    if (ret == ARCH_OK) {
        ret = sortProducts(&list);
    }
    if (ret == ARCH_OK) {
        ret = checkOutputPaths(&list, opts->out_root);
    }
    // An existing OUT_ROOT that holds products and no state of the command
    // is likely the archive itself (the first two operands swapped): a dry
    // run says so as the run would.
    if ((ret == ARCH_OK || (opts->dry_run && ret == ARCH_CONFLICT)) && !opts->force_root &&
        holdsProducts(opts->out_root, &first)) {
        fprintf(stderr,
                "fts_cam_dump_all: OUT_ROOT %s holds products (such as %s) and no state of "
                "fts_cam_dump_all: is it the archive? Give --force-root to use it anyway.\n",
                quoteName(opts->out_root, strlen(opts->out_root), false).c_str(),
                quoteName(first.data(), first.size(), false).c_str());
        if (!opts->dry_run) {
            fprintf(stderr, "fts_cam_dump_all: nothing was extracted.\n");
        }
        iret = STATUS_FAILED;
        goto exit_func;
    }
    if (opts->dry_run && (ret == ARCH_OK || ret == ARCH_CONFLICT)) {
        iret = dryRun(opts->out_root, opts->force, ret != ARCH_OK, opts->list_format, &list,
                      &gathered);
        goto exit_func;
    }
    if (ret != ARCH_OK) {
        fprintf(stderr, "fts_cam_dump_all: nothing was extracted.\n");
        iret = STATUS_FAILED;
        goto exit_func;
    }
    if (openArchiveState(opts->out_root, &st) != ARCH_OK ||
        openJournal(&st, &list, opts->force, &journal, &earlier) != ARCH_OK) {
        fprintf(stderr, "fts_cam_dump_all: nothing was extracted.\n");
        iret = STATUS_FAILED;
        goto exit_func;
    }
    tellEarlierNames(&list, opts->out_root, &earlier);

    ret = runProducts(&st, &journal, &list, opts->out_root, opts->jobs, opts->force, &opts->limits,
                      opts->progress_every, &tally);
    // The progress line a terminal shows gives way to the closing lines.
    if (progressLineInPlace()) {
        fputs("\r\033[K", stderr);
    }
    if (lockJournal(&journal, true) != 0) {
        iret = STATUS_FAILED;
    } else {
        if (foldJournal(&journal, &st, FOLD_STATUS | FOLD_RECORDS) != 0) {
            iret = STATUS_FAILED;
        }
        unlockJournal(&journal);
    }
    if (ret != ARCH_OK || tally.unrecorded != 0) {
        iret = STATUS_FAILED;
    }
    for (i = 0; i < list.count; i++) {
        if (productAt(&list, i)->state == PRODUCT_PENDING) {
            not_started++;
        }
    }
    if (stopSignal() != 0) {
        fprintf(stderr, "fts_cam_dump_all: stopped by signal %d (%s); %zu products not started.\n",
                stopSignal(), signalName(stopSignal(), name, sizeof(name)), not_started);
        iret = STATUS_FAILED;
    }
    if (writeLeft(&st, &list, opts->out_root, &left, &left_path) != 0) {
        iret = STATUS_FAILED;
        left = 0;
    }
    if (left != 0) {
        left_path = "the " + std::to_string(left) + " left to do are listed in " +
                    quoteName(left_path.data(), left_path.size(), false) + "; ";
    } else {
        left_path.clear();
    }
    status_path = std::string(opts->out_root) + "/" STATUS_FILE;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (gathered.unreachable != 0) {
        passed = "; " + std::to_string(gathered.unreachable) +
                 (gathered.unreachable == 1 ? " path" : " paths") + " could not be read";
        iret = STATUS_FAILED;
    }
    fprintf(stderr,
            "fts_cam_dump_all: %zu products: %zu ended with 0, %zu failed, %zu skipped (extracted "
            "before), %zu left to another run, %zu not started%s; %" PRIu64 " images, %s bytes, "
            "%.2f s; %sstatus in %s.\n",
            tally.total, tally.done - tally.failed, tally.failed, tally.skipped, tally.claimed,
            not_started, passed.c_str(), tally.images, std::to_string(tally.bytes).c_str(),
            (double)ts.tv_sec + (double)ts.tv_nsec / 1e9 - t0, left_path.c_str(),
            quoteName(status_path.data(), status_path.size(), false).c_str());
    if (tally.failed != 0 || not_started != 0) {
        iret = STATUS_FAILED;
    }

exit_func:
    closeJournal(&journal);
    closeArchiveState(&st);
    releaseProductList(&list);
    return iret;
}

#ifndef FTS_NO_ENTRY
// Parse the command line and run the products; see printArchiveHelp.
int main(int argc, char **argv)
{
    int iret = STATUS_OK;
    ArchiveOptions opts;

    switch (parseArchiveArgs(argc, argv, &opts)) {
        case ParsedArgs::Help:
            printArchiveHelp();
            goto exit_func;
        case ParsedArgs::Version:
            printf("fts_cam_dump_all %s\n", FTS_VERSION);
            goto exit_func;
        case ParsedArgs::Wrong:
            iret = STATUS_USAGE;
            goto exit_func;
        default:
            break;
    }
    iret = dumpAll(&opts);

exit_func:
    return iret;
}
#endif
