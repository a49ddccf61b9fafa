// fts_cam_dump: shared records of the product store, the result codes of
// every operation, and the operations of each unit.
#ifndef FTS_CAM_DUMP_MAIN_H
#define FTS_CAM_DUMP_MAIN_H

#include <hdf5.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Largest dataspace rank the reader accepts.
#define MAX_RANK 7

// What the path of every product contains (and what a folder's products
// are found by).
#define PRODUCT_MARKER "VORNEDFTS"

// ---------------------------------------------------------------- result codes
// 0 is success everywhere.  Each operation has its own set; only main turns
// them into the exit status.  The README's message table gives the line each
// one is reported with.

// Exit statuses of the tool.
enum {
    STATUS_OK = 0,
    STATUS_USAGE = 10,
    STATUS_NOT_L1B = 30,
    STATUS_FAILED = 40,
};

// read_fts_dataset.
enum {
    READ_OPEN_FAILED = -1,    // the product could not be opened
    READ_DATASET_FAILED = -2, // a dataset could not be loaded
    READ_CLOSE_FAILED = -3,   // closing the product failed
    READ_NOT_INT32 = -4,      // numPoints or fileSize_CAM is not native int32
};

// readDataset: one code per cause.
enum {
    DS_OPEN_FAILED = 11,       // H5Dopen2
    DS_TYPE_FAILED = 12,       // H5Dget_type
    DS_SPACE_FAILED = 13,      // H5Dget_space
    DS_SIZE_FAILED = 14,       // H5Tget_size
    DS_RANK_TOO_HIGH = 15,     // rank above MAX_RANK
    DS_DIMS_FAILED = 16,       // H5Sget_simple_extent_dims
    DS_SIZE_OVERFLOW = 17,     // byte size beyond 64 bits
    DS_NO_MEMORY = 18,         // the buffer could not be allocated
    DS_VARIABLE_LENGTH = 19,   // variable-length parts in the type
    DS_READ_FAILED = 20,       // H5Dread
    DS_STORED_ELSEWHERE = 21,  // external raw-data files or a virtual dataset
    DS_NOT_INT32 = 22,         // READ_INT32 asked, another type stored
    DS_PCREATE_FAILED = 23,    // H5Pcreate of the access properties
    DS_ELINK_CB_FAILED = 24,   // H5Pset_elink_cb
    DS_NDIMS_FAILED = 25,      // H5Sget_simple_extent_ndims
    DS_TYPE_UNKNOWN = 26,      // the type's parts could not be examined
    DS_STORAGE_UNKNOWN = 27,   // the storage properties could not be read
    DS_TEQUAL_FAILED = 28,     // H5Tequal
    DS_SPACE_TYPE_FAILED = 29, // H5Sget_simple_extent_type
    DS_CHUNK_OUTSIDE = 30,     // a chunk of a streamed dataset lies outside the file
    DS_SCLOSE_FAILED = 41,     // H5Sclose, nothing failed before
    DS_DCLOSE_FAILED = 42,     // H5Dclose, nothing failed before
};

// locateInProduct and locateChunks: the dataset's bytes cannot be left in
// the product, so it is loaded as usual.
enum {
    LOAD_INSTEAD = -1,
};

// out_cam_data and checkCamRelations.
enum {
    DUMP_FAILED = 9,
};

// copyFromProduct.
enum {
    COPY_WRITE_FAILED = 1,    // the image file could not be written
    COPY_READ_FAILED = 2,     // the product could not be read
    COPY_PRODUCT_CHANGED = 3, // the product is not as it was checked
    COPY_NO_MEMORY = 4,       // no buffer for the copy without the kernel
};

// openChunkReader, chunkBytes and closeChunkReader.
enum {
    CHUNKS_NO_MEMORY = 1,       // no memory for the windows or a chunk's stored bytes
    CHUNKS_DECODE_FAILED = 2,   // a chunk could not be read or decoded
    CHUNKS_PRODUCT_CHANGED = 3, // the product is not as it was checked
    CHUNKS_CLOSE_FAILED = 4,    // the dataset could not be released
};

// fts_cam_dump_all: its exit statuses are STATUS_OK (every product ended
// with 0), STATUS_USAGE (a wrong command line) and STATUS_FAILED.  Its
// operations return these.
enum {
    ARCH_OK = 0,
    ARCH_FAILED = -1,    // the message is out; the command stops
    ARCH_NO_MEMORY = -2, // no memory for the list; the message is out
    ARCH_CONFLICT = -3,  // products would share an output path; named
    ARCH_BAD_INPUT = -4, // a named or listed path is not a product; named
};

// Parsing status.txt and its companion record (status_file.cpp).
enum {
    LINE_OK = 0,
    LINE_END = 1,        // no further line
    LINE_MALFORMED = -1, // the line is not of the file's format
};

// ---------------------------------------------------------------- store

// How an image stream stored in chunks is read while the images are
// written (stream_chunks.cpp), instead of being loaded first.  The dataset
// and its type stay open for the dump; `decoder` says who decodes the
// chunks: the library (a window of whole chunks read at a time), or the
// tool itself from each chunk's stored bytes, for the pipelines of deflate
// with shuffle and Fletcher-32 or without them (any chunk the tool does not
// take as its own, the library reads).
#define CHUNK_DECODE_LIBRARY 0
#define CHUNK_DECODE_DEFLATE 1
struct ChunkedStream {
    hid_t sds_id;         // the dataset, released by releaseChunks
    hid_t type_id;        // its element type: the memory type of the library's reads
    int decoder;          // CHUNK_DECODE_
    size_t esize;         // bytes of one element
    uint64_t chunk_bytes; // bytes of one chunk's elements
    uint64_t nchunks;     // chunks across the dataset's extent
    uint32_t shuffle;     // CHUNK_DECODE_DEFLATE: element size the shuffle took; 0, none
    bool fletcher32;      // CHUNK_DECODE_DEFLATE: each stored chunk ends in a checksum
    bool raw_edge;        // the last chunk, partial, is stored without the filters
    bool unwritten_kept;  // the library's read leaves a chunk never written as the
                          // buffer held it (no fill value, or fill time "never")
};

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

// ---------------------------------------------------------------- main.cpp
// Size of the buffer of an output directory path, its terminating NUL
// included.
#define OUT_DIR_MAX 4096
void printUsage(const char *cmd);
int mainProc_FTS(const char *fname, const char *out_dir);
int checkRunArgs(const char *fname, const char *out_arg, char *out_dir);
void reportRunFailure(const char *fname, int fd);
int runWorker(const char *fname, const char *out_dir);
void closeWorker();
void prepareWorkers();

// ---------------------------------------------------------------- global.cpp
void initDataset(Dataset *pSDS);
void clearDataset(Dataset *pSDS);
void initGlobal();
void clearGlobal();
void *allocBuffer(size_t size);
void releaseBuffer(void *buf, size_t size);
void primeHeap();
int usableCpus();

// ---------------------------------------------------------------- read_fts_dataset.cpp
// Flags of readDataset: the dataset's elements are taken as native 32-bit
// signed integers; its bytes may be left in the product file.
#define READ_INT32 1u
#define READ_IN_PLACE 2u

// Most filters of a pipeline that examineStorage records one by one.
#define MAX_FILTERS 8

// How a dataset is stored, as its creation properties tell it: asked once
// per dataset (examineStorage), for the refusal of data kept in other files
// and for the decision to leave an image stream in the product.  The
// filters are recorded in pipeline order, as far as MAX_FILTERS goes, each
// with its first client value (the element size, for the shuffle).
struct StorageInfo {
    H5D_layout_t layout;
    int external;   // external raw-data files
    int nfilters;   // filters of its pipeline
    int chunk_rank; // chunked layout: rank of its chunks, else 0
    hsize_t chunk_dims[MAX_RANK];
    H5Z_filter_t filter[MAX_FILTERS];
    unsigned filter_cd0[MAX_FILTERS];
};
int read_fts_dataset(const char *fname);
int readDataset(hid_t file_id, const char *sds_name, Dataset *dest, unsigned flags);
int hasVariableLength(hid_t type_id);
int examineStorage(hid_t sds_id, StorageInfo *info);
bool storedElsewhere(const StorageInfo *info);
bool bytesAsStored(hid_t type_id);
int productDescriptor(hid_t file_id, int *fd, struct stat *st);

// ---------------------------------------------------------------- stream_chunks.cpp
// Smallest window of whole chunks the dump reads at a time.
#define CHUNK_WINDOW_MIN ((uint64_t)1 << 20)
// The reader of a chunked stream during the dump (stream_chunks.cpp).
struct ChunkReader;
int locateChunks(hid_t file_id, hid_t sds_id, hid_t type_id, hsize_t memsz,
                 const StorageInfo *storage, Dataset *dest);
int releaseChunks(Dataset *src);
int openChunkReader(const Dataset *src, uint64_t need, uint64_t window_min, int threads,
                    ChunkReader **reader);
int chunkBytes(ChunkReader *reader, uint64_t offset, uint64_t len, const char **bytes);
void closeChunkReader(ChunkReader *reader);
int decodeThreads(const ChunkedStream *cs, uint64_t window_bytes);

// ---------------------------------------------------------------- out_fts_point.cpp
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
int checkCamRelations(int32_t *num_points, uint64_t *image_bytes = NULL);
int copyFromProduct(const Dataset *src, uint64_t offset, uint64_t len, int out_fd,
                    CopyState *state);
bool productUnchanged(const Dataset *src);
int out_cam_data(const char *out_dir);

// ---------------------------------------------------------------- progress.cpp
// Stages of a run, as the supervising parent reports them.
#define STAGE_START 0
#define STAGE_READING 1
#define STAGE_WRITING 2
#define STAGE_PRINTING 3
#define STAGE_CLOSING 4
// Size of the ring of progress lines a run shares with its supervising
// parent, and how much gathers before the parent is asked to write it out.
#define PROGRESS_RING_SIZE 131072
#define PROGRESS_BATCH 65536
// The record a run shares with its supervising parent, in a shared mapping
// made before the run's process is started: the stage the run has reached,
// so that a signal can be told in its context, and the run's progress
// lines, which the parent alone writes out.  `len` counts the bytes of
// whole lines the run has put in the ring since it started (byte k lies at
// buf[k % PROGRESS_RING_SIZE]), `written` those the parent has taken out;
// `want_answer` is set by a run that waits for the parent to take lines.
// The run also counts the images it has written and their bytes, for
// fts_cam_dump_all's progress line, and the error (errno) of the first
// image it could not write, for the line that names a failed product.  The
// parent trusts none of it beyond the bounds of the ring.
struct RunRecord {
    std::atomic<int> stage;
    std::atomic<int> want_answer;
    std::atomic<uint64_t> len;
    std::atomic<uint64_t> written;
    std::atomic<uint64_t> images;
    std::atomic<uint64_t> bytes;
    std::atomic<int> write_error;
    char buf[PROGRESS_RING_SIZE];
};
// Both ends of the link between a run and its parent, made before the run
// is started: the shared record, the bell the run rings when it has lines
// for the parent (its closing tells the parent the run is over), and the
// parent's answer once it has taken them.  After the start each side keeps
// its own ends; `taken` is the parent's own count of bytes taken out, and
// `out_errno` the error of its first write of them that failed.
struct RunLink {
    RunRecord *shared;
    int bell[2];
    int answer[2];
    uint64_t taken;
    bool dropping;
    int out_errno;
};
// Results of serveRun.
#define SERVE_GOING 1
#define SERVE_ENDED 0
#define SERVE_OUTPUT_CLOSED 2
int openRunLink(RunLink *link);
int renewRunLink(RunLink *link);
void closeRunLink(RunLink *link);
void attachRunLink(RunLink *link);
void watchRunLink(RunLink *link);
int serveRun(RunLink *link, int out_fd, const sigset_t *wait_mask);
int serveRuns(RunLink *const *links, const int *out_fds, int n, const sigset_t *wait_mask,
              const struct timespec *timeout, int *results);
int takeLines(RunLink *link, int out_fd);
int runStage(const RunLink *link);
uint64_t runImages(const RunLink *link);
uint64_t runBytes(const RunLink *link);
int runWriteError(const RunLink *link);
void noteImageWritten(uint64_t bytes);
void noteWriteError(int err);
void setRunStage(int stage);
void progressf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void flushProgress();
void orderLibraryReports();
void printLibraryReport(hid_t stack);
const char *shownText(const char *text, int fd, char *buf, size_t size);

// ---------------------------------------------------------------- supervise.cpp
// Most workers supervised at once.
#define MAX_WORKERS 1024
// Results of superviseRun, startWorker and reportWorkerEnd.
enum {
    SUPERVISE_CHILD = 0,     // in the worker: run the product
    SUPERVISE_EXITED = 1,    // the worker exited; its status is given
    SUPERVISE_SIGNALED = 2,  // a signal ended the worker; reported
    SUPERVISE_STARTED = 3,   // the worker runs
    SUPERVISE_STOPPED = 4,   // a stop request came: nothing started
    SUPERVISE_NO_WORKER = 5, // no process could be started
};
// Results of reapWorker.
enum {
    AWAIT_ENDED = 0,       // a worker ended and was reaped
    AWAIT_INTERRUPTED = 1, // a signal came first
    AWAIT_FAILED = 2,      // no worker to wait for, or waitid failed
    AWAIT_NONE = 3,        // not blocking: no worker has ended yet
};
int superviseRun(int *status);
int startWorker(RunLink *link, int out_fd, pid_t *pid);
void workerWaitMask(sigset_t *wait_mask);
int reapWorker(pid_t which, bool block, pid_t *pid, int *wstatus);
int reportWorkerEnd(RunLink *link, int wstatus, int out_fd, int err_fd, int *status);
int stopSignal();
const char *signalName(int sig, char *buf, size_t size);

// ---------------------------------------------------------------- confine.cpp
// Flag of confineRun: let a sanitizer runtime read and run what it needs.
#define CONFINE_SANITIZER_RUNTIME 1u
// What confineRun put in force: the Landlock version (0 for none), and
// whether the system-call filter is installed.
struct Confinement {
    int landlock_abi;
    bool filtered;
};
void confineRun(const char *fname, const char *out_dir, unsigned flags, Confinement *how);
int restrictPaths(const char *fname, const char *out_dir, unsigned flags);
int prepareSyscallFilter(unsigned flags);

// ---------------------------------------------------------------- dump_all.cpp
// The command line of fts_cam_dump_all.
struct ArchiveOptions {
    int jobs;             // products at once
    bool force;           // extract products whose status says 0 again
    const char *from;     // list file, "-" for standard input; null if none
    bool null_separated;  // the list is NUL-separated (-0)
    const char *base;     // --base: products named or listed take output names below it
    bool take_over;       // --take-over: claims found are left by runs that are over
    const char *out_root; // OUT_ROOT
    char **operands;      // products and folders
    int noperands;
};
// Results of parseArchiveArgs besides ARCH_OK.
#define ARGS_HELP 1
#define ARGS_VERSION 2
#define ARGS_WRONG 3
void printArchiveHelp();
int parseArchiveArgs(int argc, char **argv, ArchiveOptions *opts);
int defaultJobs();
void releaseCode();
int dumpAll(const ArchiveOptions *opts);

// ---------------------------------------------------------------- archive_list.cpp
// Where the products of a run came from: named, listed, or found in a folder.
#define FROM_NAMED 0
#define FROM_LIST 1
#define FROM_FOLDER 2

// What became of a product in this run.
#define PRODUCT_PENDING 0 // to be extracted
#define PRODUCT_SKIPPED 1 // extracted before with 0, unchanged
#define PRODUCT_CLAIMED 2 // another run is extracting it
#define PRODUCT_ENDED 3   // its run ended; `status` holds its exit status

// One product: its name (the path as given or as found below the folder
// given) at `name` in the list's text, NUL-terminated, and its output name
// (the output folder's path below OUT_ROOT) as the `out_len` bytes from
// `out_start` of the name on: the path below the folder or the file name,
// less the extension.  The product's size, modification time and inode
// when it was listed are what status.txt's record keeps; `recorded` is what
// the record says of it (RECORDED_, journal.h).
// The record is kept small: 100,000 products take 4.8 MB of them.
struct ArchProduct {
    uint64_t name;
    int64_t size;
    int64_t mtime_sec;
    uint64_t ino;
    int32_t mtime_nsec;
    uint16_t name_len;
    uint16_t out_start;
    uint16_t out_len;
    int16_t status;
    uint8_t state;
    uint8_t from;
    uint8_t recorded;
};

// A growable block for the product list, kept out of the children: its
// pages are not mapped into a forked child at all (MADV_DONTFORK), so that
// starting a worker costs the same for ten products as for 100,000.
struct Arena {
    char *base;
    size_t used;
    size_t cap;
};

// The products of a run: the records, and the text of their names.
struct ProductList {
    Arena items;
    Arena text;
    size_t count;
};
void initArena(Arena *a);
void *arenaTake(Arena *a, size_t size);
void releaseArena(Arena *a);
void initProductList(ProductList *list);
void releaseProductList(ProductList *list);
ArchProduct *productAt(const ProductList *list, size_t i);
const char *productName(const ProductList *list, const ArchProduct *p);
size_t outputNameLength(const char *name, size_t base_len);
int addProduct(ProductList *list, const char *name, size_t name_len, size_t base_len, int from,
               const struct stat *st);
int addNamedPath(ProductList *list, const char *path, int from, const char *base);
int addFolder(ProductList *list, const char *folder, const char *skip, size_t *found);
int readProductList(ProductList *list, const char *from, bool null_separated, const char *base);
int sortProducts(ProductList *list);
int checkOutputPaths(const ProductList *list, const char *out_root);

// ---------------------------------------------------------------- status_file.cpp
// One line of status.txt or of its record (a product's name is a string of
// its own, owned by the reader).
struct StatusLine {
    int status;
    std::string name;
    bool has_record; // the record's fields below are set
    int64_t size;
    int64_t mtime_sec;
    int64_t mtime_nsec;
    uint64_t ino;
    std::string out_name;
};
std::string quoteName(const char *name, size_t len, bool always);
int parseQuoted(const char *text, size_t len, size_t *pos, std::string *out);
int parseStatusLine(const char *line, size_t len, StatusLine *out);
int parseRecordLine(const char *line, size_t len, StatusLine *out);
std::string formatStatusLine(int status, const char *name, size_t len);
std::string formatRecordLine(const ArchProduct *p, const char *name);
std::string formatRecordText(const StatusLine &l);

// The state a run keeps beside status.txt, in OUT_ROOT/.fts_cam_dump_all:
// the lock held for the life of every run (shared) and the work folders
// (the record and its lock: journal.h).
struct ArchiveState {
    int root_fd;    // OUT_ROOT
    int state_fd;   // OUT_ROOT/.fts_cam_dump_all
    int work_fd;    // its work/ folder: claims
    int live_fd;    // its live file, locked shared for the life of the run
    bool take_over; // a claim found was left by a run that is over: take it
};
#define STATE_DIR ".fts_cam_dump_all"
#define STATUS_FILE "status.txt"
int removeTree(int dir_fd, const char *name);
int makeFolders(int dir_fd, const char *path, size_t len);
int openArchiveState(const char *out_root, ArchiveState *st);
void closeArchiveState(ArchiveState *st);

// ---------------------------------------------------------------- scheduler.cpp
// Counts of a run, for the progress line and the closing summary.
struct RunTally {
    size_t total;      // products of the run
    size_t done;       // ended in this run
    size_t failed;     // ended with a status other than 0
    size_t skipped;    // extracted before
    size_t claimed;    // left to another run
    size_t unrecorded; // ended, but the record could not say so
    uint64_t images;   // images written
    uint64_t bytes;    // their bytes
};
struct Journal;
int runProducts(const ArchiveState *st, Journal *journal, ProductList *list, const char *out_root,
                int jobs, bool force, RunTally *tally);
std::string workName(const char *out_name, size_t len);

#endif
