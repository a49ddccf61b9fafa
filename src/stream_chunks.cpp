// Image streams stored in chunks (compressed or not): checked in the reading
// stage, then read one window of whole chunks at a time while the images are
// written, so that memory does not grow with the stream.  Decoding runs
// ahead of the writing on threads of its own; the HDF5 library, which is not
// thread-safe, is only ever called by one thread at a time.
#include "stream_chunks.h"

#include "chunk_decode.h"
#include "library_report.h"
#include "output.h"
#include "util.h"

#include <libdeflate.h>
#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// On HDF5 releases without the chunk iterator (before 1.14) the places of
// the chunks are listed by queries that each walk the chunk index from its
// start, some 12 ns a chunk passed (1.10.8): the cost grows with the square
// of their number.  They are listed where they are at most
// CHUNK_QUERY_MAX (some 6 ms), or at most one per CHUNK_QUERY_BYTES of a
// chunk (a few per cent of the time the dump takes to write their bytes); the
// places of a stream of more chunks are checked by the library as each
// chunk is read.
#define CHUNK_QUERY_MAX 1024
#define CHUNK_QUERY_BYTES 256

// Most threads that decode chunks, and the memory their windows (decoded
// and stored) may take together where there are more than one.
#define MAX_DECODERS 8
#define DECODER_MEMORY ((uint64_t)16 << 20)

// Windows one after the other in memory: one for the writer, one being
// filled by each decoding thread, and one ready ahead.
#define MAX_SLOTS (MAX_DECODERS + 2)

// Most chunks of a window whose stored bytes are fetched from the library
// at one time.
#define CHUNK_BATCH 1024

// Most bytes the library's metadata cache may count while a stream is read
// in chunks.  It counts the nodes of the chunk index by their size in the
// file, a tenth of what they take in memory (1.10.8: some 21 KiB a node of
// 2 KiB): its default 2 MiB, which it may grow to 32 MiB, make 21 MiB and
// more.  Walking the index in order needs each node once, so a few will do:
// some 125 nodes, under 4 MiB in memory, take no longer.
#define METADATA_CACHE_MAX ((size_t)256 << 10)

// States of a window's slot.
#define SLOT_FREE 0
#define SLOT_FILLING 1
#define SLOT_READY 2

// "No window" for the one the writer holds.
#define NO_WINDOW UINT64_MAX

#if H5_VERSION_GE(1, 10, 5)

namespace {

// What the check of the chunks' places needs, and what it finds.  Releases
// differ on whether a chunk's address includes the file's base address (its
// user block): both readings are checked, and the first chunk read through
// the library tells which one holds.
struct ChunkCheck {
    uint64_t base;        // the file's base address: the size of its user block
    uint64_t eoa;         // end of the space the file declares, past the base
    uint64_t file_size;   // bytes of the product file
    uint64_t extent;      // elements of the dataset
    uint64_t chunk_bytes; // bytes of one chunk's elements
    uint64_t outside[2];  // first element of a chunk outside the file, read as
                          // relative [0] or absolute [1]; UINT64_MAX for none
    bool found;           // a first chunk is known:
    hsize_t first_offset;
    haddr_t first_addr;
    hsize_t first_size;
};

} // namespace

// Whether a chunk of `size` stored bytes at `rel`, past the base address,
// lies inside both the space the file declares and the file itself.
// Compared without a sum that could wrap.
static bool chunkInside(const ChunkCheck *c, uint64_t rel, uint64_t size)
{
    uint64_t room;

    if (size > c->eoa || rel > c->eoa - size || c->base > c->file_size) {
        return false;
    }
    room = c->file_size - c->base;
    return size <= room && rel <= room - size;
}

// Take one stored chunk into the check: both readings of its address.
static void checkChunk(ChunkCheck *c, const hsize_t *offset, haddr_t addr, hsize_t size)
{
    int absolute;
    bool inside;

    if (offset[0] >= c->extent || size == 0) {
        return;
    }
    if (!c->found) {
        c->found = true;
        c->first_offset = offset[0];
        c->first_addr = addr;
        c->first_size = size;
    }
    for (absolute = 0; absolute <= 1; absolute++) {
        if (addr == HADDR_UNDEF) {
            inside = false;
        } else if (absolute == 0) {
            inside = chunkInside(c, addr, size);
        } else {
            inside = addr >= c->base && chunkInside(c, addr - c->base, size);
        }
        if (!inside && offset[0] < c->outside[absolute]) {
            c->outside[absolute] = offset[0];
        }
    }
}

#if H5_VERSION_GE(1, 14, 0)
// The chunk iterator's callback: every stored chunk into the check.
static int checkIterated(const hsize_t *offset, unsigned filter_mask, haddr_t addr, hsize_t size,
                         void *op_data)
{
    (void)filter_mask;
    checkChunk((ChunkCheck *)op_data, offset, addr, size);
    return H5_ITER_CONT;
}
#endif

// List the stored chunks of the dataset into the check: in one pass where
// the library has the chunk iterator, else chunk by chunk where they are
// few enough (see CHUNK_QUERY_MAX and CHUNK_QUERY_BYTES).  Returns 1 (listed), 0 (too many to
// list: not checked) or -1 (the library could not list them).
static int listChunks(hid_t sds_id, ChunkCheck *check)
{
    int iret = 1;
#if H5_VERSION_GE(1, 14, 0)
    if (H5Dchunk_iter(sds_id, H5P_DEFAULT, checkIterated, check) < 0) {
        iret = -1;
    }
#else
    hid_t fsp_id = -1;
    hsize_t n = 0;
    hsize_t i;
    hsize_t offset[1];
    unsigned mask;
    haddr_t addr;
    hsize_t size;

    fsp_id = H5Dget_space(sds_id);
    if (fsp_id < 0 || H5Dget_num_chunks(sds_id, fsp_id, &n) < 0) {
        iret = -1;
        goto exit_func;
    }
    if (n > CHUNK_QUERY_MAX && n > check->chunk_bytes / CHUNK_QUERY_BYTES) {
        iret = 0;
        goto exit_func;
    }
    for (i = 0; i < n; i++) {
        if (H5Dget_chunk_info(sds_id, fsp_id, i, offset, &mask, &addr, &size) < 0) {
            iret = -1;
            goto exit_func;
        }
        checkChunk(check, offset, addr, size);
    }

exit_func:
    if (fsp_id > 0) {
        H5Sclose(fsp_id);
        fsp_id = -1;
    }
#endif
    return iret;
}

// Whether the library gives chunk addresses with the base address added:
// the stored bytes of the first chunk, as the library reads them, are the
// file's bytes at its address taken as absolute.  Only asked where the file
// has a user block (otherwise both readings agree).
static bool addressesAbsolute(hid_t sds_id, int fd, const ChunkCheck *c)
{
    bool same = false;
    unsigned char *lib = NULL;
    unsigned char *file = NULL;
    hsize_t offset[1] = {c->first_offset};
    uint32_t mask = 0;

    if (c->first_addr == HADDR_UNDEF || c->first_size > c->file_size ||
        c->first_addr > c->file_size - c->first_size) {
        goto exit_func;
    }
    lib = (unsigned char *)malloc((size_t)c->first_size);
    file = (unsigned char *)malloc((size_t)c->first_size);
    if (lib == NULL || file == NULL || H5Dread_chunk(sds_id, H5P_DEFAULT, offset, &mask, lib) < 0 ||
        pread(fd, file, (size_t)c->first_size, (off_t)c->first_addr) != (ssize_t)c->first_size) {
        goto exit_func;
    }
    same = memcmp(lib, file, (size_t)c->first_size) == 0;

exit_func:
    free(lib);
    free(file);
    return same;
}

// Keep the library's metadata cache of the product small for the dump.
// Looking up chunk after chunk of a long stream brings in node after node
// of the chunk index, each needed once; left to itself, the cache fills
// up (see METADATA_CACHE_MAX) and can grow with the number of chunks.
// Only advice: where it cannot be set, the cache stays as it is.
static void boundMetadataCache(hid_t file_id)
{
    H5AC_cache_config_t config;

    memset(&config, 0, sizeof(config));
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    if (H5Fget_mdc_config(file_id, &config) < 0) {
        return;
    }
    config.set_initial_size = true;
    config.initial_size = METADATA_CACHE_MAX / 2;
    config.min_size = METADATA_CACHE_MAX / 4;
    config.max_size = METADATA_CACHE_MAX;
    H5Fset_mdc_config(file_id, &config);
}

// The decoder for a pipeline: the tool's own for deflate, alone or after
// the shuffle and before Fletcher-32 (the order every writer puts them in),
// the library's for any other.  Sets the shuffle and checksum of `cs`.
static int chooseDecoder(const StorageInfo *s, ChunkedStream *cs)
{
    int i = 0;

    cs->shuffle = 0;
    cs->fletcher32 = false;
    if (i < s->nfilters && s->filter[i] == H5Z_FILTER_SHUFFLE) {
        // The library refuses a shuffle of no element size; so must this.
        if (s->filter_cd0[i] == 0) {
            return CHUNK_DECODE_LIBRARY;
        }
        cs->shuffle = s->filter_cd0[i];
        i++;
    }
    if (i >= s->nfilters || s->filter[i] != H5Z_FILTER_DEFLATE) {
        return CHUNK_DECODE_LIBRARY;
    }
    i++;
    if (i < s->nfilters && s->filter[i] == H5Z_FILTER_FLETCHER32) {
        cs->fletcher32 = true;
        i++;
    }
    return i == s->nfilters ? CHUNK_DECODE_DEFLATE : CHUNK_DECODE_LIBRARY;
}

#endif

// Leave an image stream stored in chunks in the product, to be read one
// window of whole chunks at a time during the dump (openChunkReader), and
// record in `dest` how: the dataset and its type stay open (one more
// reference each, released by releaseChunks), with a descriptor of the
// product and its status, to tell whether it changes meanwhile.
//
// Taken: a one-dimensional chunked dataset, not empty, of a type read as
// stored (bytesAsStored), in the product itself (no external files), with
// at least one chunk written, whose filters the library can all decode, on
// HDF5 1.10.5 and later (the chunk queries); anything else is loaded as
// before, and so is a dataset whose filter is missing, which the library's
// read then refuses.  Also recorded: what the library reads where it
// decodes nothing (a partial last chunk kept unfiltered, chunks never
// written), so that the dump gives every chunk as the library's read of
// the whole stream does.
//
// Before any image is written, every stored chunk must lie inside the file:
// inside the space the file declares and the file itself.  A chunk that
// does not is refused here, as the library's read of the whole stream
// would refuse it, with one line naming where the chunk begins.  Where the
// library can only list the chunks at a cost growing with the square of
// their number, streams of many small chunks are left to the library's own
// check of each chunk as it is read (see CHUNK_QUERY_MAX).
//
// Returns 0 (left in the product), LOCATE_OUTSIDE, or LOAD_INSTEAD (the
// dataset is to be loaded as usual).
int locateChunks(hid_t file_id, hid_t sds_id, hid_t type_id, hsize_t memsz,
                 const StorageInfo *storage, Dataset *dest)
{
#if !H5_VERSION_GE(1, 10, 5)
    (void)file_id;
    (void)sds_id;
    (void)type_id;
    (void)memsz;
    (void)storage;
    (void)dest;
    return LOAD_INSTEAD;
#else
    int iret = LOAD_INSTEAD;
    ChunkedStream *cs = NULL;
    hid_t fcpl_id = -1;
    hid_t dcpl_id = -1;
    unsigned chunk_opts = 0;
    H5D_fill_time_t fill_time = H5D_FILL_TIME_ERROR;
    H5D_fill_value_t fill_status = H5D_FILL_VALUE_ERROR;
    int fd = -1;
    struct stat st;
    hsize_t userblock = 0;
    haddr_t eoa = 0;
    ChunkCheck check;
    H5D_space_status_t space = H5D_SPACE_STATUS_ERROR;
    size_t esize;
    int listed;
    int absolute;
    int i;

    esize = H5Tget_size(type_id);
    if (memsz == 0 || esize == 0 || !bytesAsStored(type_id) || storage->layout != H5D_CHUNKED ||
        storage->external != 0 || storage->chunk_rank != 1 || storage->nfilters > MAX_FILTERS ||
        storage->chunk_dims[0] == 0 || storage->chunk_dims[0] > UINT64_MAX / esize) {
        goto exit_func;
    }
    for (i = 0; i < storage->nfilters; i++) {
        if (H5Zfilter_avail(storage->filter[i]) <= 0) {
            goto exit_func;
        }
    }
    // Asking for the space status, and listing the chunks, walk the whole
    // chunk index already.
    boundMetadataCache(file_id);
    // A stream never written reads as fill values; it stays loaded.
    if (H5Dget_space_status(sds_id, &space) < 0 || space == H5D_SPACE_STATUS_NOT_ALLOCATED ||
        space == H5D_SPACE_STATUS_ERROR) {
        goto exit_func;
    }

    cs = (ChunkedStream *)calloc(1, sizeof(*cs));
    if (cs == NULL) {
        goto exit_func;
    }
    cs->sds_id = -1;
    cs->type_id = -1;
    cs->decoder = chooseDecoder(storage, cs);
    cs->esize = esize;
    cs->chunk_bytes = storage->chunk_dims[0] * esize;
    cs->nchunks = dest->dim_size[0] / storage->chunk_dims[0] +
                  (dest->dim_size[0] % storage->chunk_dims[0] != 0 ? 1 : 0);

    // What the library reads where it decodes nothing: a partial last chunk
    // of a dataset that keeps its filters off such chunks is its stored
    // bytes; a chunk never written is the fill value, or nothing at all
    // (its rule, from the fill time and whether a fill value is defined).
    dcpl_id = H5Dget_create_plist(sds_id);
    if (dcpl_id < 0 || H5Pget_chunk_opts(dcpl_id, &chunk_opts) < 0 ||
        H5Pget_fill_time(dcpl_id, &fill_time) < 0 ||
        H5Pfill_value_defined(dcpl_id, &fill_status) < 0) {
        goto exit_func;
    }
    cs->raw_edge = storage->nfilters > 0 &&
                   (chunk_opts & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0 &&
                   dest->dim_size[0] % storage->chunk_dims[0] != 0;
    cs->unwritten_kept =
        fill_time == H5D_FILL_TIME_NEVER ||
        (fill_time == H5D_FILL_TIME_IFSET && fill_status != H5D_FILL_VALUE_DEFAULT &&
         fill_status != H5D_FILL_VALUE_USER_DEFINED);

    fcpl_id = H5Fget_create_plist(file_id);
    if (fcpl_id < 0 || H5Pget_userblock(fcpl_id, &userblock) < 0 || H5Fget_eoa(file_id, &eoa) < 0 ||
        eoa == HADDR_UNDEF || productDescriptor(file_id, &fd, &st) != 0) {
        goto exit_func;
    }

    memset(&check, 0, sizeof(check));
    check.base = userblock;
    check.eoa = eoa;
    check.file_size = (uint64_t)st.st_size;
    check.extent = dest->dim_size[0];
    check.chunk_bytes = cs->chunk_bytes;
    check.outside[0] = UINT64_MAX;
    check.outside[1] = UINT64_MAX;
    listed = listChunks(sds_id, &check);
    if (listed < 0) {
        goto exit_func;
    }
    if (listed > 0) {
        absolute = check.base != 0 && check.found && addressesAbsolute(sds_id, fd, &check) ? 1 : 0;
        if (check.outside[absolute] != UINT64_MAX) {
            errorf("ERROR: the chunk at byte %" PRIu64 " of the dataset lies outside the file.\n",
                   check.outside[absolute] * (uint64_t)esize);
            iret = LOCATE_OUTSIDE;
            goto exit_func;
        }
    }

    if (H5Iinc_ref(sds_id) < 0) {
        goto exit_func;
    }
    cs->sds_id = sds_id;
    if (H5Iinc_ref(type_id) < 0) {
        goto exit_func;
    }
    cs->type_id = type_id;

    dest->memsz = memsz;
    dest->src_offset = 0;
    dest->src_stat = st;
    dest->src_fd = fd;
    fd = -1;
    dest->chunked = cs;
    cs = NULL;
    iret = 0;

exit_func:
    if (cs != NULL) {
        if (cs->type_id > 0) {
            H5Idec_ref(cs->type_id);
        }
        if (cs->sds_id > 0) {
            H5Idec_ref(cs->sds_id);
        }
        free(cs);
        cs = NULL;
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (fcpl_id > 0) {
        H5Pclose(fcpl_id);
        fcpl_id = -1;
    }
    if (dcpl_id > 0) {
        H5Pclose(dcpl_id);
        dcpl_id = -1;
    }
    return iret;
#endif
}

// Release the library's dataset and type of a chunked stream (once; the
// record stays, for clearDataset to free).  Returns 0, or
// CHUNKS_CLOSE_FAILED after the line naming the release that failed.
int releaseChunks(Dataset *src)
{
    int iret = 0;
    ChunkedStream *cs = src->chunked;

    if (cs == NULL) {
        goto exit_func;
    }
    if (cs->type_id > 0) {
        if (H5Tclose(cs->type_id) < 0) {
            errorf("[ERROR] H5Tclose() failure.\n");
            iret = CHUNKS_CLOSE_FAILED;
        }
        cs->type_id = -1;
    }
    if (cs->sds_id > 0) {
        if (H5Dclose(cs->sds_id) < 0 && iret == 0) {
            errorf("[ERROR] H5Dclose() failure.\n");
            iret = CHUNKS_CLOSE_FAILED;
        }
        cs->sds_id = -1;
    }

exit_func:
    return iret;
}

// ---------------------------------------------------------------- the dump

// How a chunk of a batch comes into its window: decoded by the tool from
// its stored bytes, or already there (its stored bytes as they are, or read
// by the library).
#define CHUNK_TO_DECODE 0
#define CHUNK_IN_PLACE 1

namespace {

// What one decoding thread holds: the stored bytes of a batch of chunks
// (grown as needed), a chunk inflated before its shuffle is undone, and
// its inflater; with, per chunk of the batch, where its stored bytes lie
// and how it comes into its window (CHUNK_TO_DECODE, CHUNK_IN_PLACE).
struct Decoder {
    unsigned char *raw;
    size_t raw_cap;
    unsigned char *scratch;
    struct libdeflate_decompressor *inflater;
    size_t at[CHUNK_BATCH];
    size_t len[CHUNK_BATCH];
    unsigned char how[CHUNK_BATCH];
};

// One window of whole chunks in memory.  A slot is filled with window
// `window` once the writer has let go of the window before it in the slot
// and `next` says it is this one's turn.  Once ready, the stream's bytes
// from the window's start up to `good_end` are in; where `fault` is set,
// the chunk at `good_end` could not be had (a CHUNKS_ code, with the
// library's error stack of it, if any, and the bytes that could not be
// allocated).
struct Slot {
    char *buf;
    int state;
    uint64_t window;
    uint64_t next;
    uint64_t good_end;
    int fault;
    size_t fault_bytes;
    hid_t stack;
};

} // namespace

// The reader of a chunked stream during the dump: the windows, the
// decoding threads and what they share (under `lock`; `library` is held by
// whichever thread calls the HDF5 library), and the writer's side.
struct ChunkReader {
    const Dataset *src;
    const ChunkedStream *cs;
    uint64_t need;          // stream bytes the images take, to a whole element
    uint64_t chunk_limit;   // chunks they lie in
    uint64_t window_chunks; // chunks of one window
    uint64_t window_bytes;
    uint64_t nwindows;
    int nslots;
    Slot slots[MAX_SLOTS];
    int nthreads;
    pthread_t threads[MAX_DECODERS];
    bool sync_made;
    pthread_mutex_t lock;
    pthread_cond_t ready;
    pthread_cond_t freed;
    pthread_mutex_t library;
    uint64_t next_window; // the next window a thread takes on
    bool stop;            // the writer is done: take on nothing more
    bool faulted;         // a window could not be filled whole: none after it is needed
    Decoder own;          // decoding on the writer's thread, where no thread runs
    uint64_t held;        // the window the writer holds
    char *carry;          // an image that spans windows, put together
    size_t carry_size;
    H5E_auto2_t saved_func; // the library's error reporting, off during the dump
    void *saved_data;
    bool auto_saved;
};

// Decode one chunk's `len` stored bytes at `in` into the `out` bytes of its
// elements: the checksum checked and cut off, the rest inflated to exactly a
// chunk's size, the shuffle undone.  Returns 0, or -1 where any step finds
// the bytes wrong.
static int decodeChunk(const ChunkedStream *cs, Decoder *dec, const unsigned char *in, size_t len,
                       unsigned char *out)
{
    unsigned char *to = out;

    if (cs->fletcher32) {
        if (len < 4 || !checksumHolds(in, len - 4)) {
            return -1;
        }
        len -= 4;
    }
    if (cs->shuffle > 1 && cs->chunk_bytes / cs->shuffle > 1) {
        to = dec->scratch;
    }
    if (libdeflate_zlib_decompress(dec->inflater, in, len, to, (size_t)cs->chunk_bytes, NULL) !=
        LIBDEFLATE_SUCCESS) {
        return -1;
    }
    if (to != out) {
        unshuffle(to, out, (size_t)cs->chunk_bytes, cs->shuffle);
    }
    return 0;
}

// Ready a decoder: its inflater and, for a shuffled stream, the buffer a
// chunk is inflated into first.  Returns 0 or -1 (no memory).
static int initDecoder(const ChunkedStream *cs, Decoder *dec)
{
    dec->raw = NULL;
    dec->raw_cap = 0;
    dec->scratch = NULL;
    dec->inflater = NULL;
    if (cs->decoder != CHUNK_DECODE_DEFLATE) {
        return 0;
    }
    dec->inflater = libdeflate_alloc_decompressor();
    if (dec->inflater == NULL) {
        return -1;
    }
    if (cs->shuffle > 1) {
        dec->scratch = (unsigned char *)malloc((size_t)cs->chunk_bytes);
        if (dec->scratch == NULL) {
            return -1;
        }
    }
    return 0;
}

static void freeDecoder(Decoder *dec)
{
    free(dec->raw);
    dec->raw = NULL;
    free(dec->scratch);
    dec->scratch = NULL;
    if (dec->inflater != NULL) {
        libdeflate_free_decompressor(dec->inflater);
        dec->inflater = NULL;
    }
}

// Read stream bytes [from, to) through the library, as whole elements,
// into `buf`: the library decodes the chunks they lie in.  Where it leaves
// a chunk never written as the buffer held it, the buffer holds zeros
// first, as the one a stream is loaded into: never the bytes of an earlier
// window.  Returns 0 or -1, with the library's error stack of the failure
// current (each call of the library clears it, so it is taken before the
// closing calls and put back after them).  The caller holds the library.
static int readThroughLibrary(const ChunkReader *r, uint64_t from, uint64_t to, char *buf)
{
    int iret = 0;
    hid_t fsp_id = -1;
    hid_t msp_id = -1;
    hid_t stack = -1;
    hsize_t start = from / r->cs->esize;
    hsize_t count = (to - from + r->cs->esize - 1) / r->cs->esize;

    if (r->cs->unwritten_kept) {
        memset(buf, 0, (size_t)count * r->cs->esize);
    }
    fsp_id = H5Dget_space(r->cs->sds_id);
    msp_id = H5Screate_simple(1, &count, NULL);
    if (fsp_id < 0 || msp_id < 0 ||
        H5Sselect_hyperslab(fsp_id, H5S_SELECT_SET, &start, NULL, &count, NULL) < 0 ||
        H5Dread(r->cs->sds_id, r->cs->type_id, msp_id, fsp_id, H5P_DEFAULT, buf) < 0) {
        stack = H5Eget_current_stack();
        iret = -1;
    }
    if (msp_id > 0) {
        H5Sclose(msp_id);
        msp_id = -1;
    }
    if (fsp_id > 0) {
        H5Sclose(fsp_id);
        fsp_id = -1;
    }
    if (stack > 0) {
        H5Eset_current_stack(stack);
        stack = -1;
    }
    return iret;
}

// Record in `slot` that the chunk at stream byte `at` could not be had:
// `fault`, with the library's error stack of it (taken, so that the
// writer can print it), if the library failed.  The caller holds the
// library where it failed.
static void setFault(Slot *slot, uint64_t at, int fault, size_t bytes, bool library_failed)
{
    slot->good_end = at;
    slot->fault = fault;
    slot->fault_bytes = bytes;
    if (library_failed) {
        slot->stack = H5Eget_current_stack();
    }
}

// Fill `slot` with chunks [first, last) through the library: the whole
// window in one read, or, where that fails, chunk by chunk up to the one
// that fails.
static void fillByLibrary(ChunkReader *r, uint64_t first, uint64_t last, Slot *slot)
{
    uint64_t cb = r->cs->chunk_bytes;
    uint64_t start = first * cb;
    uint64_t end = last * cb < r->need ? last * cb : r->need;
    uint64_t c;
    uint64_t from;
    uint64_t to;

    pthread_mutex_lock(&r->library);
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    if (readThroughLibrary(r, start, end, slot->buf) == 0) {
        slot->good_end = end;
    } else {
        H5Eclear2(H5E_DEFAULT);
        for (c = first; c < last; c++) {
            from = c * cb;
            to = from + cb < end ? from + cb : end;
            if (readThroughLibrary(r, from, to, slot->buf + (from - start)) != 0) {
                setFault(slot, from, CHUNKS_DECODE_FAILED, 0, true);
                break;
            }
            slot->good_end = to;
        }
    }
    pthread_mutex_unlock(&r->library);
}

// Fetch from the library the stored bytes of chunks [first, last) of a
// batch into the decoder, one after the other, asking the library about
// each: whether it is stored (its size in the chunk index) and with which
// filters (the mask of its stored bytes).  A chunk the tool does not decode
// goes straight into the slot instead: a partial last chunk stored without
// the filters is its stored bytes (the library's read where they are not a
// chunk's size); the library reads a chunk never written (its fill value),
// and one stored with a filter left out.  The stored bytes of one batch are
// held to a window's worth (a chunk larger than that alone), so that chunks
// claiming sizes far beyond their decoded size cannot make it hold many
// times the file.  Returns the number of chunks fetched: all asked, fewer
// where the bytes held reached that bound, or fewer where the next could
// not be had (the slot then records why).  Takes and gives back the
// library.
//
// A chunk whose storage size the index lookup cannot give (it fails for a
// chunk never written) is left to the library's read, which gives the
// fill value or fails as the index does.  The queries that would tell a
// chunk never written apart (by its coordinates) walk the whole chunk
// index each time, which a stream of many chunks cannot pay for each one.
static uint64_t fetchStored(ChunkReader *r, uint64_t first, uint64_t last, uint64_t start,
                            Slot *slot, Decoder *dec)
{
#if !H5_VERSION_GE(1, 10, 5)
    // Streams are only left in chunks where the library has these queries.
    (void)last;
    (void)start;
    (void)dec;
    setFault(slot, first * r->cs->chunk_bytes, CHUNKS_DECODE_FAILED, 0, false);
    return 0;
#else
    const ChunkedStream *cs = r->cs;
    uint64_t cb = cs->chunk_bytes;
    uint64_t c;
    uint64_t from;
    uint64_t to;
    hsize_t offset[1];
    hsize_t size;
    uint32_t mask;
    size_t used = 0;
    size_t cap;
    unsigned char *grown;
    size_t k;
    bool edge;
    bool stored;
    char *place;

    pthread_mutex_lock(&r->library);
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    for (c = first; c < last; c++) {
        k = (size_t)(c - first);
        from = c * cb;
        to = from + cb < r->need ? from + cb : r->need;
        offset[0] = from / cs->esize;
        place = slot->buf + (from - start);
        edge = cs->raw_edge && c == cs->nchunks - 1;
        dec->how[k] = CHUNK_IN_PLACE;
        size = 0;
        stored = H5Dget_chunk_storage_size(cs->sds_id, offset, &size) >= 0 && size > 0;
        // No chunk of the file can be larger than the file.
        if (stored && size > (uint64_t)r->src->src_stat.st_size) {
            setFault(slot, from, CHUNKS_DECODE_FAILED, 0, false);
            break;
        }
        // The library reads such a chunk's bytes without its filters, whatever
        // its mask says.
        if (stored && edge && size == cb) {
            mask = 0;
            if (H5Dread_chunk(cs->sds_id, H5P_DEFAULT, offset, &mask, place) < 0) {
                setFault(slot, from, CHUNKS_DECODE_FAILED, 0, true);
                break;
            }
            continue;
        }
        if (!stored || edge) {
            if (readThroughLibrary(r, from, to, place) != 0) {
                setFault(slot, from, CHUNKS_DECODE_FAILED, 0, true);
                break;
            }
            continue;
        }
        if (used > 0 && (used >= r->window_bytes || size > r->window_bytes - used)) {
            break;
        }
        if (dec->raw_cap - used < size) {
            cap = used + (size_t)size;
            cap = cap < 2 * dec->raw_cap ? 2 * dec->raw_cap : cap;
            grown = (unsigned char *)realloc(dec->raw, cap);
            if (grown == NULL) {
                setFault(slot, from, CHUNKS_NO_MEMORY, cap, false);
                break;
            }
            dec->raw = grown;
            dec->raw_cap = cap;
        }
        mask = 0;
        if (H5Dread_chunk(cs->sds_id, H5P_DEFAULT, offset, &mask, dec->raw + used) < 0) {
            setFault(slot, from, CHUNKS_DECODE_FAILED, 0, true);
            break;
        }
        if (mask != 0) {
            if (readThroughLibrary(r, from, to, place) != 0) {
                setFault(slot, from, CHUNKS_DECODE_FAILED, 0, true);
                break;
            }
            continue;
        }
        dec->how[k] = CHUNK_TO_DECODE;
        dec->at[k] = used;
        dec->len[k] = (size_t)size;
        used += (size_t)size;
    }
    pthread_mutex_unlock(&r->library);
    return c - first;
#endif
}

// Read chunk `c` into `slot` through the library, for one whose stored
// bytes the tool could not decode: the library's read is what the stream
// holds there (bytes the tool's decoder does not take, the library may).
// Returns 0, or -1 after recording in the slot the library's failure, in
// place of any later one recorded there.  Takes and gives back the library.
static int decodeByLibrary(ChunkReader *r, uint64_t c, uint64_t start, Slot *slot)
{
    int iret = 0;
    uint64_t cb = r->cs->chunk_bytes;
    uint64_t from = c * cb;
    uint64_t to = from + cb < r->need ? from + cb : r->need;
    hid_t later;

    pthread_mutex_lock(&r->library);
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    if (readThroughLibrary(r, from, to, slot->buf + (from - start)) != 0) {
        later = slot->stack;
        setFault(slot, from, CHUNKS_DECODE_FAILED, 0, true);
        if (later > 0) {
            H5Eclose_stack(later);
        }
        iret = -1;
    }
    pthread_mutex_unlock(&r->library);
    return iret;
}

// Fill `slot` with chunks [first, last) decoded by the tool: in batches,
// the stored bytes fetched from the library, then decoded here without it,
// in order, up to the first that fails.  A chunk the tool's decoder does
// not take is read by the library, which decides.
static void fillByDecoder(ChunkReader *r, uint64_t first, uint64_t last, Slot *slot, Decoder *dec)
{
    const ChunkedStream *cs = r->cs;
    uint64_t cb = cs->chunk_bytes;
    uint64_t start = first * cb;
    uint64_t batch;
    uint64_t end;
    uint64_t got;
    uint64_t c;
    uint64_t from;
    size_t k;

    slot->good_end = start;
    for (batch = first; batch < last; batch += got) {
        end = last - batch < CHUNK_BATCH ? last : batch + CHUNK_BATCH;
        got = fetchStored(r, batch, end, start, slot, dec);
        for (c = batch; c < batch + got; c++) {
            k = (size_t)(c - batch);
            from = c * cb;
            if (dec->how[k] == CHUNK_TO_DECODE &&
                decodeChunk(cs, dec, dec->raw + dec->at[k], dec->len[k],
                            (unsigned char *)slot->buf + (from - start)) != 0 &&
                decodeByLibrary(r, c, start, slot) != 0) {
                return;
            }
            slot->good_end = from + cb < r->need ? from + cb : r->need;
        }
        if (slot->fault != 0) {
            return;
        }
    }
}

// Fill `slot` with window `w`: every chunk of it the images need.
static void fillWindow(ChunkReader *r, uint64_t w, Slot *slot, Decoder *dec)
{
    uint64_t first = w * r->window_chunks;
    uint64_t last =
        first + r->window_chunks < r->chunk_limit ? first + r->window_chunks : r->chunk_limit;

    slot->good_end = first * r->cs->chunk_bytes;
    slot->fault = 0;
    slot->fault_bytes = 0;
    if (r->cs->decoder == CHUNK_DECODE_DEFLATE && dec->inflater == NULL) {
        setFault(slot, slot->good_end, CHUNKS_NO_MEMORY, sizeof(Decoder), false);
    } else if (r->cs->decoder == CHUNK_DECODE_DEFLATE) {
        fillByDecoder(r, first, last, slot, dec);
    } else {
        fillByLibrary(r, first, last, slot);
    }
}

// A decoding thread: take on the windows in turn, each as soon as its slot
// is free, until every window is taken, one could not be filled whole, or
// the writer stops the reader.
static void *decodeWindows(void *arg)
{
    ChunkReader *r = (ChunkReader *)arg;
    Decoder dec;
    Slot *slot;
    uint64_t w;
    bool ready = initDecoder(r->cs, &dec) == 0;

    if (!ready) {
        freeDecoder(&dec);
    }
    pthread_mutex_lock(&r->lock);
    while (!r->stop && !r->faulted && r->next_window < r->nwindows) {
        w = r->next_window++;
        slot = &r->slots[w % (uint64_t)r->nslots];
        while (!r->stop && !(slot->state == SLOT_FREE && slot->next == w)) {
            pthread_cond_wait(&r->freed, &r->lock);
        }
        if (r->stop) {
            break;
        }
        slot->state = SLOT_FILLING;
        slot->window = w;
        pthread_mutex_unlock(&r->lock);
        fillWindow(r, w, slot, &dec);
        pthread_mutex_lock(&r->lock);
        slot->state = SLOT_READY;
        if (slot->fault != 0) {
            r->faulted = true;
        }
        pthread_cond_broadcast(&r->ready);
    }
    pthread_mutex_unlock(&r->lock);
    freeDecoder(&dec);
    return NULL;
}

// How many threads decode a stream read in windows of `window_bytes`: one
// for the library (which only one thread may call), one per core but the
// writer's for the tool's own decoder, as far as MAX_DECODERS and
// DECODER_MEMORY allow; none on a single core, where the writer decodes.
// The cores are this process's share of them (cpuShare): a share of one on
// a machine of more (a worker of fts_cam_dump_all run with as many jobs as
// CPUs) still has one thread decode while its writer writes.
static int decodeThreads(const ChunkedStream *cs, uint64_t window_bytes)
{
    long cores = cpuShare();
    uint64_t n;

    if (cores <= 0) {
        cores = sysconf(_SC_NPROCESSORS_ONLN);
    }
    if (cores <= 1) {
        return usableCpus() > 1 ? 1 : 0;
    }
    if (cs->decoder != CHUNK_DECODE_DEFLATE) {
        return 1;
    }
    n = (uint64_t)cores - 1;
    if (n > MAX_DECODERS) {
        n = MAX_DECODERS;
    }
    // Each thread holds a window and about as many stored bytes.
    if (window_bytes > 0 && n > 1 && n > DECODER_MEMORY / (2 * window_bytes)) {
        n = DECODER_MEMORY / (2 * window_bytes);
        n = n < 1 ? 1 : n;
    }
    return (int)n;
}

// Stop the decoding threads and wait for them.
static void stopThreads(ChunkReader *r)
{
    int i;

    if (r->nthreads == 0) {
        return;
    }
    pthread_mutex_lock(&r->lock);
    r->stop = true;
    pthread_cond_broadcast(&r->freed);
    pthread_cond_broadcast(&r->ready);
    pthread_mutex_unlock(&r->lock);
    for (i = 0; i < r->nthreads; i++) {
        pthread_join(r->threads[i], NULL);
    }
    r->nthreads = 0;
}

// Start reading the chunked stream of `src` for a dump whose images take
// its first `need` bytes (1 or more): windows of whole chunks, at least
// `window_min` bytes each (at least one chunk), decoded ahead by `threads`
// threads (-1: decodeThreads; the library's decoding takes one at most; 0:
// the writer decodes each window as it needs it).  The library's own error
// reports are held back meanwhile and printed by chunkBytes where they
// matter.  Returns 0, or CHUNKS_NO_MEMORY after its line (nothing held).
int openChunkReader(const Dataset *src, uint64_t need, uint64_t window_min, int threads,
                    ChunkReader **reader)
{
    int iret = 0;
    ChunkReader *r = NULL;
    const ChunkedStream *cs = src->chunked;
    uint64_t cb = cs->chunk_bytes;
    uint64_t wanted;
    int i;

    *reader = NULL;
    r = (ChunkReader *)calloc(1, sizeof(*r));
    if (r == NULL) {
        errorf("[ERROR] cannot allocate %zu bytes.\n", sizeof(*r));
        iret = CHUNKS_NO_MEMORY;
        goto exit_func;
    }
    r->src = src;
    r->cs = cs;
    r->held = NO_WINDOW;
    for (i = 0; i < MAX_SLOTS; i++) {
        r->slots[i].stack = -1;
    }
    r->need = (need + cs->esize - 1) / cs->esize * cs->esize;
    r->chunk_limit = r->need / cb + (r->need % cb != 0 ? 1 : 0);
    r->window_chunks = window_min / cb + (window_min % cb != 0 ? 1 : 0);
    if (r->window_chunks == 0) {
        r->window_chunks = 1;
    }
    if (r->window_chunks > r->chunk_limit) {
        r->window_chunks = r->chunk_limit;
    }
    r->window_bytes = r->window_chunks * cb;
    r->nwindows =
        r->chunk_limit / r->window_chunks + (r->chunk_limit % r->window_chunks != 0 ? 1 : 0);

    wanted = threads < 0 ? (uint64_t)decodeThreads(cs, r->window_bytes) : (uint64_t)threads;
    if (cs->decoder != CHUNK_DECODE_DEFLATE && wanted > 1) {
        wanted = 1;
    }
    if (wanted > MAX_DECODERS) {
        wanted = MAX_DECODERS;
    }
    r->nslots = wanted == 0 ? 1 : (int)wanted + 2;
    if ((uint64_t)r->nslots > r->nwindows) {
        r->nslots = (int)r->nwindows;
    }
    for (i = 0; i < r->nslots; i++) {
        r->slots[i].next = (uint64_t)i;
        r->slots[i].buf = (char *)allocBuffer((size_t)r->window_bytes);
        if (r->slots[i].buf == NULL) {
            errorf("[ERROR] cannot allocate %" PRIu64 " bytes.\n", r->window_bytes);
            iret = CHUNKS_NO_MEMORY;
            goto exit_func;
        }
    }
    if (initDecoder(cs, &r->own) != 0) {
        errorf("[ERROR] cannot allocate %" PRIu64 " bytes.\n", cb);
        iret = CHUNKS_NO_MEMORY;
        goto exit_func;
    }
    if (pthread_mutex_init(&r->lock, NULL) != 0) {
        errorf("[ERROR] cannot allocate %zu bytes.\n", sizeof(r->lock));
        iret = CHUNKS_NO_MEMORY;
        goto exit_func;
    }
    pthread_mutex_init(&r->library, NULL);
    pthread_cond_init(&r->ready, NULL);
    pthread_cond_init(&r->freed, NULL);
    r->sync_made = true;

    H5Eget_auto2(H5E_DEFAULT, &r->saved_func, &r->saved_data);
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    r->auto_saved = true;

    // Where no thread can be started, the writer decodes.
    for (i = 0; (uint64_t)i < wanted; i++) {
        if (pthread_create(&r->threads[i], NULL, decodeWindows, r) != 0) {
            break;
        }
        r->nthreads++;
    }
    *reader = r;
    r = NULL;

exit_func:
    if (r != NULL) {
        closeChunkReader(r);
        r = NULL;
    }
    return iret;
}

// Stop the reader and release everything it holds; the library's error
// reports are as they were before.
void closeChunkReader(ChunkReader *r)
{
    int i;

    if (r == NULL) {
        return;
    }
    stopThreads(r);
    for (i = 0; i < MAX_SLOTS; i++) {
        if (r->slots[i].stack > 0) {
            H5Eclose_stack(r->slots[i].stack);
            r->slots[i].stack = -1;
        }
        if (r->slots[i].buf != NULL) {
            releaseBuffer(r->slots[i].buf, (size_t)r->window_bytes);
            r->slots[i].buf = NULL;
        }
    }
    if (r->auto_saved) {
        H5Eset_auto2(H5E_DEFAULT, r->saved_func, r->saved_data);
        r->auto_saved = false;
    }
    if (r->sync_made) {
        pthread_cond_destroy(&r->freed);
        pthread_cond_destroy(&r->ready);
        pthread_mutex_destroy(&r->library);
        pthread_mutex_destroy(&r->lock);
        r->sync_made = false;
    }
    freeDecoder(&r->own);
    if (r->carry != NULL) {
        releaseBuffer(r->carry, r->carry_size);
        r->carry = NULL;
    }
    free(r);
}

// The slot of window `w`, once filled: by a thread, or here where none runs.
static Slot *acquireWindow(ChunkReader *r, uint64_t w)
{
    Slot *slot = &r->slots[w % (uint64_t)r->nslots];

    if (r->nthreads == 0) {
        if (!(slot->state == SLOT_READY && slot->window == w)) {
            slot->window = w;
            fillWindow(r, w, slot, &r->own);
            slot->state = SLOT_READY;
        }
    } else {
        pthread_mutex_lock(&r->lock);
        while (!(slot->state == SLOT_READY && slot->window == w)) {
            pthread_cond_wait(&r->ready, &r->lock);
        }
        pthread_mutex_unlock(&r->lock);
    }
    r->held = w;
    return slot;
}

// Let go of window `w`: its slot is free for the window `nslots` later.
static void releaseWindow(ChunkReader *r, uint64_t w)
{
    Slot *slot = &r->slots[w % (uint64_t)r->nslots];

    if (r->nthreads > 0) {
        pthread_mutex_lock(&r->lock);
    }
    slot->state = SLOT_FREE;
    slot->next = w + (uint64_t)r->nslots;
    if (r->nthreads > 0) {
        pthread_cond_broadcast(&r->freed);
        pthread_mutex_unlock(&r->lock);
    }
    r->held = NO_WINDOW;
}

// The window the reader holds since the last chunkBytes (null where it
// holds none): its bytes of the stream from *from to *to, all good, stay
// where it returns until a later chunkBytes asks for bytes past them.
const char *heldChunkBytes(const ChunkReader *r, uint64_t *from, uint64_t *to)
{
    const Slot *slot;

    *from = 0;
    *to = 0;
    if (r == NULL || r->held == NO_WINDOW) {
        return NULL;
    }
    slot = &r->slots[r->held % (uint64_t)r->nslots];
    *from = r->held * r->window_bytes;
    *to = slot->good_end > *from ? slot->good_end : *from;
    return slot->buf;
}

// Report why the bytes at the end of what `slot` holds could not be had:
// the product changed (whatever the decoder met), no memory, or a chunk
// that failed to read or decode (after the library's report of it, if
// any), named by where it begins in the stream.  The threads are stopped
// first, so that the library is free to print.  Returns the CHUNKS_ code.
static int reportFault(ChunkReader *r, Slot *slot)
{
    stopThreads(r);
    if (!productUnchanged(r->src)) {
        errorf("[ERROR] the product changed while its images were being written.\n");
        return CHUNKS_PRODUCT_CHANGED;
    }
    if (slot->fault == CHUNKS_NO_MEMORY) {
        errorf("[ERROR] cannot allocate %zu bytes.\n", slot->fault_bytes);
        return CHUNKS_NO_MEMORY;
    }
    if (slot->stack > 0) {
        printLibraryReport(slot->stack);
    }
    errorf("[ERROR] the data_CAM chunk at byte %" PRIu64
           " of the image stream cannot be decoded.\n",
           slot->good_end);
    return CHUNKS_DECODE_FAILED;
}

// The `len` bytes (1 or more) of the stream from `offset` on, within the
// bytes given to openChunkReader and after those asked last: in `*bytes`,
// valid until the next call.  They lie in the window that holds them or,
// for an image that spans windows, are put together in a buffer of their
// own.  Windows before `offset` are let go of, for the threads to fill
// with the ones after.  Returns 0, or a CHUNKS_ code after its line.
int chunkBytes(ChunkReader *r, uint64_t offset, uint64_t len, const char **bytes)
{
    int iret = 0;
    uint64_t first = offset / r->window_bytes;
    uint64_t last = (offset + len - 1) / r->window_bytes;
    uint64_t end = offset + len;
    uint64_t w;
    uint64_t start;
    uint64_t from;
    uint64_t to;
    uint64_t copied = 0;
    Slot *slot;

    if (r->held != NO_WINDOW && r->held < first) {
        releaseWindow(r, r->held);
    }
    if (first == last) {
        slot = acquireWindow(r, first);
        if (slot->good_end < end) {
            iret = reportFault(r, slot);
            goto exit_func;
        }
        *bytes = slot->buf + (offset - first * r->window_bytes);
        goto exit_func;
    }

    if (r->carry_size < len) {
        if (r->carry != NULL) {
            releaseBuffer(r->carry, r->carry_size);
            r->carry = NULL;
            r->carry_size = 0;
        }
        r->carry = (char *)allocBuffer((size_t)len);
        if (r->carry == NULL) {
            errorf("[ERROR] cannot allocate %" PRIu64 " bytes.\n", len);
            iret = CHUNKS_NO_MEMORY;
            goto exit_func;
        }
        r->carry_size = (size_t)len;
    }
    for (w = first; w <= last; w++) {
        slot = r->held == w ? &r->slots[w % (uint64_t)r->nslots] : acquireWindow(r, w);
        start = w * r->window_bytes;
        from = offset > start ? offset : start;
        to = end < start + r->window_bytes ? end : start + r->window_bytes;
        if (slot->good_end < to) {
            iret = reportFault(r, slot);
            goto exit_func;
        }
        memcpy(r->carry + copied, slot->buf + (from - start), (size_t)(to - from));
        copied += to - from;
        if (w < last) {
            releaseWindow(r, w);
        }
    }
    *bytes = r->carry;

exit_func:
    return iret;
}
