// fts_cam_dump: shared records of the product store.
#ifndef FTS_CAM_DUMP_MAIN_H
#define FTS_CAM_DUMP_MAIN_H

#include <hdf5.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Largest dataspace rank the reader accepts.
#define MAX_RANK 7

// One dataset of the product.  The four 32-bit fields are kept for layout
// compatibility and stay 0.  `memsz` is the dataset's byte size.  Its bytes
// are either loaded into the buffer at `data` (allocated with `memsz` as its
// size, which clearDataset needs to release it), or, for an image stream kept
// contiguously in the product, left there: then `data` is null and `src_fd`
// is an open descriptor of the product whose bytes from `src_offset` on are
// the dataset's, and `src_stat` the product's status when they were found
// there, to tell whether it changed since.  `src_fd` is -1 otherwise.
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
};

// The four datasets of one product that the tool uses.
struct FTSData {
    Dataset numPoints;
    Dataset data_CAM;
    Dataset fileSize_CAM;
    Dataset time_CAM;
};

// Defined in builds with the address sanitizer (GCC's or clang's, the fuzz
// targets among them), which change how buffers are taken and what the run
// may read.
#if defined(__SANITIZE_ADDRESS__)
#define FTS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FTS_ADDRESS_SANITIZER 1
#endif
#endif

// The product store of the process (defined in global.cpp, the unit that
// empties and releases it).
extern FTSData g_fts;

// main.cpp
void printUsage(const char *cmd);
int mainProc_FTS(const char *fname, const char *out_dir);

// global.cpp
void initDataset(Dataset *pSDS);
void clearDataset(Dataset *pSDS);
void initGlobal();
void clearGlobal();
void *allocBuffer(size_t size);
void releaseBuffer(void *buf, size_t size);
void primeHeap();

// read_fts_dataset.cpp
// Flags of readDataset: the dataset's elements are taken as native 32-bit
// signed integers; its bytes may be left in the product file.
#define READ_INT32 1u
#define READ_IN_PLACE 2u
int read_fts_dataset(const char *fname);
int readDataset(hid_t file_id, const char *sds_name, Dataset *dest, unsigned flags);
int hasVariableLength(hid_t type_id);
int storedElsewhere(hid_t sds_id);

// out_fts_point.cpp
// How images left in the product are copied, for the rest of a run: the
// kernel call still in use (the next is tried when one refuses), and the
// buffer for copying without either (null until needed; the caller frees).
#define KERNEL_COPY_RANGE 2
#define KERNEL_SENDFILE 1
#define KERNEL_NONE 0
struct CopyState {
    int kernel_copy;
    char *bounce;
};
int checkCamRelations(int32_t *num_points);
int copyFromProduct(const Dataset *src, uint64_t offset, uint64_t len, int out_fd,
                    CopyState *state);
int out_cam_data(const char *out_dir);

// confine.cpp
// Stages of a run, as the supervising parent reports them.
#define STAGE_START 0
#define STAGE_READING 1
#define STAGE_WRITING 2
#define STAGE_CLOSING 3
// Results of superviseRun.
#define SUPERVISE_CHILD 0
#define SUPERVISE_EXITED 1
#define SUPERVISE_SIGNALED 2
int superviseRun(int *status);
void setRunStage(int stage);
void progressf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void flushProgress();
// Flag of confineRun: let a sanitizer runtime read and run what it needs.
#define CONFINE_SANITIZER_RUNTIME 1u
int confineRun(const char *fname, const char *out_dir, unsigned flags);

#endif
