// The dump stage: every point's CAM image written to "<out_dir>/<stem>.jpg"
// (out_fts_point.cpp).
#ifndef FTS_CAM_DUMP_OUT_FTS_POINT_H
#define FTS_CAM_DUMP_OUT_FTS_POINT_H

#include <cstddef>
#include <cstdint>

// Result of out_cam_data and checkCamRelations besides 0.
enum {
    DUMP_FAILED = 9,
};

int checkCamRelations(int32_t *num_points, uint64_t *image_bytes = NULL);
int out_cam_data(const char *out_dir);
void setOutputLimit(uint64_t bytes, const char *hint);

#endif
