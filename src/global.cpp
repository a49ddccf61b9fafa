// The product store: emptying and releasing its records.
#include "global.h"

#include "stream_chunks.h"
#include "util.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

// The product store of the process.  Defined here, beside the operations
// that empty and release it, so that every program linking the store (the
// tool, its tests, the fuzz targets) shares this one definition.
FTSData g_fts;

// Empty one record: every extent and field 0, no buffer, no product
// descriptor.  Frees and closes nothing.
void initDataset(Dataset *pSDS)
{
    memset(pSDS->dim_size, 0, sizeof(pSDS->dim_size));
    pSDS->data_type = 0;
    pSDS->rank = 0;
    pSDS->array_size = 0;
    pSDS->data_size = 0;
    pSDS->data = NULL;
    pSDS->memsz = 0;
    pSDS->src_fd = -1;
    pSDS->src_offset = 0;
    memset(&pSDS->src_stat, 0, sizeof(pSDS->src_stat));
    pSDS->chunked = NULL;
}

// Release the record's buffer or close its descriptor of the product and
// the library's dataset of a chunked stream (releaseChunks, which reports a
// failed release), if any, and empty the record.  The buffer must come from
// allocBuffer with the record's `memsz` as its size.
void clearDataset(Dataset *pSDS)
{
    if (pSDS->data != NULL) {
        releaseBuffer(pSDS->data, pSDS->memsz);
    }
    if (pSDS->chunked != NULL) {
        releaseChunks(pSDS);
        free(pSDS->chunked);
    }
    if (pSDS->src_fd >= 0) {
        close(pSDS->src_fd);
    }
    initDataset(pSDS);
}

// Empty the four records of the store without freeing anything.
void initGlobal()
{
    initDataset(&g_fts.numPoints);
    initDataset(&g_fts.data_CAM);
    initDataset(&g_fts.fileSize_CAM);
    initDataset(&g_fts.time_CAM);
}

// Release every buffer of the store and empty it; safe to call repeatedly.
void clearGlobal()
{
    clearDataset(&g_fts.numPoints);
    clearDataset(&g_fts.data_CAM);
    clearDataset(&g_fts.fileSize_CAM);
    clearDataset(&g_fts.time_CAM);
}
