// The reading stage: the four datasets of a product loaded into g_fts
// (read_fts_dataset.cpp).
#ifndef FTS_CAM_DUMP_READ_FTS_DATASET_H
#define FTS_CAM_DUMP_READ_FTS_DATASET_H

#include <hdf5.h>

#include "main.h"

// Results of read_fts_dataset.
enum {
    READ_OPEN_FAILED = -1,    // the product could not be opened
    READ_DATASET_FAILED = -2, // a dataset could not be loaded
    READ_CLOSE_FAILED = -3,   // closing the product failed
    READ_NOT_INT32 = -4,      // numPoints or fileSize_CAM is not native int32
};

// Results of readDataset: one code per cause.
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

// Flags of readDataset: the dataset's elements are taken as native 32-bit
// signed integers; its bytes may be left in the product file.
#define READ_INT32 1u
#define READ_IN_PLACE 2u

int read_fts_dataset(const char *fname);
int readDataset(hid_t file_id, const char *sds_name, Dataset *dest, unsigned flags);
int hasVariableLength(hid_t type_id);

#endif
