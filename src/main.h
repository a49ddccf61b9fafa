// fts_cam_dump: the records of the product store, the store itself, and
// the operations of the command's driver (main.cpp).  Each other unit
// declares its own operations in a header of its name; the manual pages
// list every message the tool prints.
#ifndef FTS_CAM_DUMP_MAIN_H
#define FTS_CAM_DUMP_MAIN_H

#include <hdf5.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// How an image stream stored in chunks is read (stream_chunks.h).
struct ChunkedStream;

// One dataset of the product.  The four 32-bit fields are kept for layout
// compatibility and stay 0.  `memsz` is the dataset's byte size.  Its bytes
// are either loaded into the buffer at `data` (allocated with `memsz` as its
// size, which clearDataset needs to release it), or, for an image stream kept
// in the product, left there: then `data` is null and `src_fd` is an open
// descriptor of the product, and `src_stat` the product's status when the
// stream was found there, to tell whether it changed since.  A stream kept
// contiguously is the product's bytes from `src_offset` on; one stored in
// chunks is read through `chunked`.  `src_fd` is -1 and `chunked` null
// otherwise.
struct Dataset {
    hsize_t dim_size[100];
    int32_t data_type;
    int32_t rank;
    int32_t array_size;
    int32_t data_size;
    void *data;
    size_t memsz;
    int src_fd;
    uint64_t src_offset;
    struct stat src_stat;
    ChunkedStream *chunked;
};

// The four datasets of one product that the tool uses.
struct FTSData {
    Dataset numPoints;
    Dataset data_CAM;
    Dataset fileSize_CAM;
    Dataset time_CAM;
};

// The product store of the process (defined in global.cpp, the unit that
// empties and releases it).
extern FTSData g_fts;

void printUsage(const char *cmd);
int mainProc_FTS(const char *fname, const char *out_dir);
int checkRunArgs(const char *fname, const char *out_arg, char *out_dir);
void reportRunFailure(const char *fname, int fd);
int runWorker(const char *fname, const char *out_dir, bool show_confinement);
void closeWorker();
void prepareWorkers();

#endif
