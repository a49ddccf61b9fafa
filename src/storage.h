// How a dataset is stored in the product, and the product file whose
// bytes a dataset left there is copied from (storage.cpp).
#ifndef FTS_CAM_DUMP_STORAGE_H
#define FTS_CAM_DUMP_STORAGE_H

#include <hdf5.h>
#include <sys/stat.h>

#include "main.h"

// Largest dataspace rank the reader accepts.
#define MAX_RANK 7

// Most filters of a pipeline that examineStorage records one by one.
#define MAX_FILTERS 8

// Results of locating a dataset's bytes in the product (locateInProduct,
// locateChunks) besides 0: the bytes cannot be left in the product, so the
// dataset is loaded as usual; or a chunk lies outside the file.
enum {
    LOAD_INSTEAD = -1,
    LOCATE_OUTSIDE = -2,
};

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

int examineStorage(hid_t sds_id, StorageInfo *info);
bool storedElsewhere(const StorageInfo *info);
bool bytesAsStored(hid_t type_id);
int productDescriptor(hid_t file_id, int *fd, struct stat *st);
bool productUnchanged(const Dataset *src);
bool productStatusChanged();

#endif
