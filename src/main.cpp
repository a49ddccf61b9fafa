// fts_cam_dump: extract the CAM JPEG images of an FTS Level-1B product.
#include "main.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

// Text every product path must contain.
static const char PRODUCT_MARKER[] = "VORNEDFTS";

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

// Check the arguments, prepare the output directory, run the stages and map
// the outcome to the exit status.  The store is released on every path.
//
// The product is run in a child process watched by this one (superviseRun),
// so that a run ended by a signal, a crash inside the HDF5 library above
// all, is reported like any other failure; the child confines itself to the
// product and the output directory (confineRun) before opening anything.
int main(int argc, char **argv)
{
    int iret = STATUS_OK;
    char out_dir[4096];
    size_t len;
    Confinement confinement;

    initGlobal();

    if (argc != 3) {
        printUsage(argc > 0 ? argv[0] : NULL);
        iret = STATUS_USAGE;
        goto exit_func;
    }

    if (strstr(argv[1], PRODUCT_MARKER) == NULL) {
        errorf("[ERROR] specified file is not FTS L1B data.\n");
        errorf("   file : \"%s\"\n", argv[1]);
        iret = STATUS_NOT_L1B;
        goto exit_func;
    }

    // An empty directory would put the images in the root directory, and
    // a path that does not fit the buffer would have to be cut.
    len = strlen(argv[2]);
    if (len == 0) {
        errorf("[ERROR] output directory is an empty string.\n");
        iret = STATUS_FAILED;
        goto exit_func;
    }
    if (len >= sizeof(out_dir)) {
        errorf("[ERROR] output directory path is too long (%zu bytes, at most %zu).\n", len,
               sizeof(out_dir) - 1);
        iret = STATUS_FAILED;
        goto exit_func;
    }
    memset(out_dir, 0, sizeof(out_dir));
    memcpy(out_dir, argv[2], len);
    if (out_dir[len - 1] == '/') {
        out_dir[len - 1] = '\0';
    }

    switch (superviseRun(&iret)) {
        case SUPERVISE_EXITED:
            goto exit_func;
        case SUPERVISE_SIGNALED:
            errorf("[ERROR] mainProc_FTS() failed.\n");
            errorf("   file : \"%s\"\n", argv[1]);
            iret = STATUS_FAILED;
            goto exit_func;
        default:
            break;
    }

    // An image beyond the file size limit fails its write instead of
    // ending the run unreported.
    signal(SIGXFSZ, SIG_IGN);
    primeHeap();
    confineRun(argv[1], out_dir, CONFINE_FLAGS, &confinement);
    orderLibraryReports();
    if (mainProc_FTS(argv[1], out_dir) != 0) {
        errorf("[ERROR] mainProc_FTS() failed.\n");
        errorf("   file : \"%s\"\n", argv[1]);
        iret = STATUS_FAILED;
    }
    // The library shuts down after main returns; progress lines must be
    // out before, in case it crashes doing so.
    setRunStage(STAGE_PRINTING);
    flushProgress();
    setRunStage(STAGE_CLOSING);

exit_func:
    clearGlobal();
    return iret;
}
