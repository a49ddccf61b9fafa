// The product store: emptying and releasing its records.
#include "main.h"

#include <cstdlib>
#include <cstring>

// Empty one record: every extent and field 0, no buffer.  Frees nothing.
void initDataset(Dataset *pSDS)
{
    memset(pSDS->dim_size, 0, sizeof(pSDS->dim_size));
    pSDS->data_type = 0;
    pSDS->rank = 0;
    pSDS->array_size = 0;
    pSDS->data_size = 0;
    pSDS->data = NULL;
    pSDS->memsz = 0;
}

// Free the record's buffer, if any, and empty the record.
void clearDataset(Dataset *pSDS)
{
    if (pSDS->data != NULL) {
        free(pSDS->data);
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

// A zero-filled buffer of `size` bytes for a dataset, owned by the record it
// is attached to and released by clearDataset.  A size of 0 still gives a
// real allocation, since the HDF5 library refuses a null read buffer.
void *allocBuffer(size_t size)
{
    return calloc(size != 0 ? size : 1, 1);
}
