// Image streams stored in chunks: checked in the reading stage, then read
// one window of whole chunks at a time while the images are written
// (stream_chunks.cpp).
#ifndef FTS_CAM_DUMP_STREAM_CHUNKS_H
#define FTS_CAM_DUMP_STREAM_CHUNKS_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>

#include "main.h"
#include "storage.h"

// Results of openChunkReader, chunkBytes and closeChunkReader.
enum {
    CHUNKS_NO_MEMORY = 1,       // no memory for the windows or a chunk's stored bytes
    CHUNKS_DECODE_FAILED = 2,   // a chunk could not be read or decoded
    CHUNKS_PRODUCT_CHANGED = 3, // the product is not as it was checked
    CHUNKS_CLOSE_FAILED = 4,    // the dataset could not be released
};

// How an image stream stored in chunks is read while the images are
// written, instead of being loaded first.  The dataset and its type stay
// open for the dump; `decoder` says who decodes the chunks: the library (a
// window of whole chunks read at a time), or the tool itself from each
// chunk's stored bytes, for the pipelines of deflate with shuffle and
// Fletcher-32 or without them (any chunk the tool does not take as its
// own, the library reads).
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

// Smallest window of whole chunks the dump reads at a time.
#define CHUNK_WINDOW_MIN ((uint64_t)1 << 20)

// The reader of a chunked stream during the dump.
struct ChunkReader;

int locateChunks(hid_t file_id, hid_t sds_id, hid_t type_id, hsize_t memsz,
                 const StorageInfo *storage, Dataset *dest);
int releaseChunks(Dataset *src);
int openChunkReader(const Dataset *src, uint64_t need, uint64_t window_min, int threads,
                    ChunkReader **reader);
int chunkBytes(ChunkReader *reader, uint64_t offset, uint64_t len, const char **bytes);
const char *heldChunkBytes(const ChunkReader *reader, uint64_t *from, uint64_t *to);
void closeChunkReader(ChunkReader *reader);

#endif
