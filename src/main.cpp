// fts_cam_dump: extract the CAM JPEG images of an FTS Level-1B product.
#include "main.h"

#include "confine.h"
#include "confine_seccomp.h"
#include "exit_status.h"
#include "global.h"
#include "library_report.h"
#include "out_fts_point.h"
#include "output.h"
#include "product_path.h"
#include "read_fts_dataset.h"
#include "run_link.h"
#include "stream_chunks.h"
#include "supervise.h"
#include "util.h"
#include "writers_ahead.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The environment variable that has fts_cam_dump say on standard error
// what confinement took effect (set to 1).
#define SHOW_CONFINEMENT_ENV "FTS_CAM_DUMP_SHOW_CONFINEMENT"

// How the run is confined: a sanitizer build's runtime must still read
// /proc and run its symbolizer to report a fault.
#ifdef FTS_ADDRESS_SANITIZER
#define CONFINE_FLAGS CONFINE_SANITIZER_RUNTIME
#else
#define CONFINE_FLAGS 0u
#endif

// Print the usage text, naming the program by the last component of `cmd`.
// `cmd` may be null when the program was started with no arguments at all.
void printUsage(const char *cmd)
{
    static const char *const usage[] = {
        "fts_l1b_file ... DUVEK-FTS Level-1B ファイル ",
        "out_dir ........ 各種出力ファイルの出力先ディレクトリ ",
        "",
        "このプログラムでは、FTS L1B ファイル(HDF5)を読み込み、",
        "CAMデータをJPEG形式でダンプする。",
        "",
        NULL,
    };
    const char *name = "";
    const char *slash;
    int i;

    if (cmd != NULL) {
        slash = strrchr(cmd, '/');
        name = slash != NULL ? slash + 1 : cmd;
    }
    printf("[Usage]  %s  fts_l1b_file  out_dir\n\n", name);
    for (i = 0; usage[i] != NULL; i++) {
        printf("    %s\n", usage[i]);
    }
}

// Run the stages for one product, stopping at the first that fails:
// read the datasets, then dump the images, then release the image stream
// the dump read from the product in chunks, if it did.  Returns 0 or 1.
int mainProc_FTS(const char *fname, const char *out_dir)
{
    int iret = 0;

    setRunStage(STAGE_READING);
    if (read_fts_dataset(fname) != 0) {
        errorf("[ERROR] read_fts_dataset() failure.\n");
        iret = 1;
        goto exit_func;
    }
    setRunStage(STAGE_WRITING);
    if (out_cam_data(out_dir) != 0) {
        iret = 1;
        goto exit_func;
    }
    setRunStage(STAGE_CLOSING);
    if (releaseChunks(&g_fts.data_CAM) != 0) {
        iret = 1;
        goto exit_func;
    }

exit_func:
    return iret;
}

// Check a run's product path and output directory as the command line gave
// them, and copy the directory into `out_dir` (OUT_DIR_MAX bytes) less one
// trailing slash.  Returns STATUS_OK, or the exit status after the lines
// that say why (errorf: standard error, after any progress printed).
int checkRunArgs(const char *fname, const char *out_arg, char *out_dir)
{
    int iret = STATUS_OK;
    size_t len;

    if (strstr(fname, PRODUCT_MARKER) == NULL) {
        errorf("[ERROR] specified file is not FTS L1B data.\n");
        errorf("   file : \"%s\"\n", fname);
        iret = STATUS_NOT_L1B;
        goto exit_func;
    }

    // An empty directory would put the images in the root directory, and
    // a path that does not fit the buffer would have to be cut.
    len = strlen(out_arg);
    if (len == 0) {
        errorf("[ERROR] output directory is an empty string.\n");
        iret = STATUS_FAILED;
        goto exit_func;
    }
    if (len >= OUT_DIR_MAX) {
        errorf("[ERROR] output directory path is too long (%zu bytes, at most %d).\n", len,
               OUT_DIR_MAX - 1);
        iret = STATUS_FAILED;
        goto exit_func;
    }
    memset(out_dir, 0, OUT_DIR_MAX);
    memcpy(out_dir, out_arg, len);
    if (out_dir[len - 1] == '/') {
        out_dir[len - 1] = '\0';
    }

exit_func:
    return iret;
}

// The driver's two closing lines of a failed run: through errorf when `fd`
// is negative (the run's own streams), else written to `fd` (the parent of
// a worker that died, into the worker's log or its own standard error).
void reportRunFailure(const char *fname, int fd)
{
    if (fd < 0) {
        errorf("[ERROR] mainProc_FTS() failed.\n");
        errorf("   file : \"%s\"\n", fname);
    } else {
        dprintf(fd, "[ERROR] mainProc_FTS() failed.\n");
        dprintf(fd, "   file : \"%s\"\n", fname);
    }
}

// What a run may take in memory beyond what its worker holds once
// confined, for a product of `size` bytes: RUN_MEMORY_BASE plus
// RUN_MEMORY_PER_BYTE times its size.  No real product comes near it: a run
// holds the three small datasets, a few MiB, and for a stream read in
// chunks four windows of them and the largest image, or where the stream
// is loaded whole, about the product's size.  A malformed product that
// makes the library allocate without end (a local heap whose free list
// loops) or declares datasets far larger than the file meets it instead of
// the machine's memory.
#define RUN_MEMORY_BASE ((uint64_t)1 << 30)
#define RUN_MEMORY_PER_BYTE 4

static uint64_t memoryAllowance(const char *fname)
{
    struct stat sb;
    uint64_t size = 0;

    if (stat(fname, &sb) == 0 && sb.st_size > 0) {
        size = (uint64_t)sb.st_size;
    }
    if (size > (UINT64_MAX - RUN_MEMORY_BASE) / RUN_MEMORY_PER_BYTE) {
        return UINT64_MAX;
    }
    return RUN_MEMORY_BASE + RUN_MEMORY_PER_BYTE * size;
}

// The worker's part of a run, once the arguments are checked: confine the
// process to the product and the output directory, and bound its memory
// (memoryAllowance), saying so to the parent; with `show_confinement`, say
// on standard error what took effect (describeConfinement); then run the
// stages and map the outcome to the exit status.  Shared by fts_cam_dump
// and by each product of fts_cam_dump_all, so that both confine and run a
// product alike.  The caller then has the progress lines written
// (closeWorker) before the library shuts down, releases the store
// (clearGlobal) and ends the process by returning from main or by exit(),
// so that the library shuts down as it always does.
int runWorker(const char *fname, const char *out_dir, bool show_confinement)
{
    int iret = STATUS_OK;
    Confinement confinement;
    char line[512];
    uint64_t allowance;
    int statm_fd;

    // An image beyond the file size limit fails its write instead of
    // ending the run unreported.
    signal(SIGXFSZ, SIG_IGN);
    primeHeap();
    allowance = memoryAllowance(fname);
    // Opened before Landlock, which would refuse it.
    statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    // Writers ahead of the dump remove what they made after a point that
    // failed.
    confineRun(fname, out_dir, CONFINE_FLAGS | (writersFor(-1) > 1 ? CONFINE_MAY_REMOVE : 0u),
               &confinement);
    if (limitRunMemory(allowance, statm_fd, &confinement) == 0) {
        noteMemoryAllowance(confinement.memory_allowance);
    }
    if (statm_fd >= 0) {
        close(statm_fd);
        statm_fd = -1;
    }
    if (show_confinement) {
        errorf("%s\n", describeConfinement(&confinement, line, sizeof(line)));
    }
    orderLibraryReports();
    if (mainProc_FTS(fname, out_dir) != 0) {
        noteRunFailed();
        reportRunFailure(fname, -1);
        iret = STATUS_FAILED;
    }
    return iret;
}

// In a process about to start many workers (fts_cam_dump_all): do once
// what each worker's confinement would do alike: build the system-call
// filter, for each worker to load, and empty the bounding set of
// capabilities, which they inherit.
void prepareWorkers()
{
    ConfineFailure why;

    prepareSyscallFilter(CONFINE_FLAGS);
    // Nothing this process does needs it (it runs no program), and each
    // worker would drop it one capability at a time.
    dropBoundingSet(&why);
}

// The worker's last step before the library shuts down (after main returns,
// or at exit()): the progress lines must be out before, in case it crashes
// doing so.
void closeWorker()
{
    setRunStage(STAGE_PRINTING);
    flushProgress();
    setRunStage(STAGE_CLOSING);
}

#ifndef FTS_NO_ENTRY
// Check the arguments, prepare the output directory, run the stages and map
// the outcome to the exit status.  The store is released on every path.
//
// The product is run in a child process watched by this one (superviseRun),
// so that a run ended by a signal, a crash inside the HDF5 library above
// all, is reported like any other failure; the child confines itself to the
// product and the output directory (runWorker) before opening anything,
// and says what confinement took effect where SHOW_CONFINEMENT_ENV is 1.
int main(int argc, char **argv)
{
    int iret = STATUS_OK;
    char out_dir[OUT_DIR_MAX];
    const char *show = getenv(SHOW_CONFINEMENT_ENV);

    initGlobal();

    if (argc != 3) {
        printUsage(argc > 0 ? argv[0] : NULL);
        iret = STATUS_USAGE;
        goto exit_func;
    }

    iret = checkRunArgs(argv[1], argv[2], out_dir);
    if (iret != STATUS_OK) {
        goto exit_func;
    }

    switch (superviseRun(argv[1], out_dir, &iret)) {
        case SuperviseResult::Exited:
            goto exit_func;
        case SuperviseResult::Signaled:
            iret = STATUS_FAILED;
            goto exit_func;
        default:
            break;
    }

    iret = runWorker(argv[1], out_dir, show != NULL && strcmp(show, "1") == 0);
    closeWorker();

exit_func:
    clearGlobal();
    return iret;
}
#endif
