// fts_cam_dump: shared records of the product store.
#ifndef FTS_CAM_DUMP_MAIN_H
#define FTS_CAM_DUMP_MAIN_H

#include <hdf5.h>

#include <cstddef>
#include <cstdint>

// Largest dataspace rank the reader accepts.
#define MAX_RANK 7

// One dataset of the product as loaded into memory.  The four 32-bit
// fields are kept for layout compatibility and stay 0; `memsz` is the byte
// size of the buffer at `data` (0 while no buffer is attached), the size it
// was allocated with, which clearDataset needs to release it.
struct Dataset {
    hsize_t dim_size[100];
    int32_t data_type;
    int32_t rank;
    int32_t array_size;
    int32_t data_size;
    void *data;
    size_t memsz;
};

// The four datasets of one product that the tool uses.
struct FTSData {
    Dataset numPoints;
    Dataset data_CAM;
    Dataset fileSize_CAM;
    Dataset time_CAM;
};

// The product store of the process (defined in main.cpp).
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

// read_fts_dataset.cpp
int read_fts_dataset(const char *fname);
int readDataset(hid_t file_id, const char *sds_name, Dataset *dest);
int checkInt32Dataset(hid_t file_id, const char *sds_name);
int hasVariableLength(hid_t type_id);
int storedElsewhere(hid_t sds_id);

// out_fts_point.cpp
int checkCamRelations(int32_t *num_points);
int out_cam_data(const char *out_dir);

#endif
