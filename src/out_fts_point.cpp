// The dump stage: write every point's CAM image to "<out_dir>/<stem>.jpg".
#include "main.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

// Size of one time record in time_CAM.
#define TIME_RECORD_SIZE 16

// Check, before anything is cut, that the loaded product keeps the relations
// the dump relies on: numPoints holds at least 4 bytes; for N points,
// fileSize_CAM holds N lengths and time_CAM N records; no length is
// negative; and the first N lengths fit both the image stream and the
// 32-bit running offset.  Sets *num_points to N.  Returns 0, or 9 after one
// line naming the broken relation.
int checkCamRelations(int32_t *num_points)
{
    int iret = 0;
    int32_t n = 0;
    int32_t len;
    int64_t sum = 0;
    int32_t i;

    *num_points = 0;
    if (g_fts.numPoints.data == NULL || g_fts.numPoints.memsz < sizeof(int32_t)) {
        fprintf(stderr, "[ERROR] numPoints holds %zu bytes; at least 4 are needed.\n",
                g_fts.numPoints.memsz);
        iret = 9;
        goto exit_func;
    }
    memcpy(&n, g_fts.numPoints.data, sizeof(n));
    if (n <= 0) {
        goto exit_func;
    }

    if (g_fts.fileSize_CAM.memsz / sizeof(int32_t) < (uint64_t)n) {
        fprintf(stderr, "[ERROR] fileSize_CAM holds %zu lengths for %" PRId32 " points.\n",
                g_fts.fileSize_CAM.memsz / sizeof(int32_t), n);
        iret = 9;
        goto exit_func;
    }
    if (g_fts.time_CAM.memsz / TIME_RECORD_SIZE < (uint64_t)n) {
        fprintf(stderr, "[ERROR] time_CAM holds %zu bytes; %" PRId32 " points need %" PRIu64 ".\n",
                g_fts.time_CAM.memsz, n, (uint64_t)n * TIME_RECORD_SIZE);
        iret = 9;
        goto exit_func;
    }

    for (i = 0; i < n; i++) {
        memcpy(&len, (const char *)g_fts.fileSize_CAM.data + (size_t)i * sizeof(int32_t),
               sizeof(len));
        if (len < 0) {
            fprintf(stderr, "[ERROR] fileSize_CAM[%" PRId32 "] is negative (%" PRId32 ").\n", i,
                    len);
            iret = 9;
            goto exit_func;
        }
        sum += len;
    }
    if ((uint64_t)sum > g_fts.data_CAM.memsz) {
        fprintf(stderr,
                "[ERROR] the first %" PRId32 " lengths of fileSize_CAM add up to %" PRId64
                " bytes; data_CAM holds %zu.\n",
                n, sum, g_fts.data_CAM.memsz);
        iret = 9;
        goto exit_func;
    }
    if (sum > INT32_MAX) {
        fprintf(stderr,
                "[ERROR] the first %" PRId32 " lengths of fileSize_CAM add up to %" PRId64
                " bytes; images end at most 2147483647 bytes into data_CAM.\n",
                n, sum);
        iret = 9;
        goto exit_func;
    }
    *num_points = n;

exit_func:
    return iret;
}

// Walk the points in order and write each image, byte for byte, to a file
// named after the point's time stem.  Images lie back to back in data_CAM,
// so each one starts where the previous one ended.  The first file that
// cannot be named, opened, written or closed ends the stage; files written
// before it stay.  Returns 0 or 9.
int out_cam_data(const char *out_dir)
{
    int iret = 0;
    int32_t num_points = 0;
    int32_t iPoints;
    int32_t len;
    int32_t idx = 0;
    char time_data[TIME_RECORD_SIZE + 1];
    char filename[4096];
    int n;
    FILE *fp = NULL;
    const char *lengths = (const char *)g_fts.fileSize_CAM.data;
    const char *times = (const char *)g_fts.time_CAM.data;
    const char *stream = (const char *)g_fts.data_CAM.data;

    iret = checkCamRelations(&num_points);
    if (iret != 0) {
        goto exit_func;
    }

    for (iPoints = 0; iPoints < num_points; iPoints++) {
        memcpy(time_data, times + (size_t)iPoints * TIME_RECORD_SIZE, TIME_RECORD_SIZE);
        time_data[TIME_RECORD_SIZE] = '\0';
        printf("iPoints : %" PRId32 "\n", iPoints);
        printf("  %s\n", time_data);

        memcpy(&len, lengths + (size_t)iPoints * sizeof(int32_t), sizeof(len));

        // A stem with a slash would leave the output directory, and a name
        // cut to fit the buffer could lose ".jpg" or meet another point's.
        n = snprintf(filename, sizeof(filename), "%s/%s.jpg", out_dir, time_data);
        if (strchr(time_data, '/') != NULL || n < 0 || (size_t)n >= sizeof(filename) ||
            (fp = fopen(filename, "w")) == NULL) {
            fprintf(stderr, "[ERROR] fopen() failure.\n");
            iret = 9;
            goto exit_func;
        }
        // Unbuffered: the image goes to the file in one write, straight
        // from the stream, with no copy and no extra system calls.
        setvbuf(fp, NULL, _IONBF, 0);

        if (len > 0 && fwrite(stream + idx, (size_t)len, 1, fp) != 1) {
            fprintf(stderr, "[ERROR] fwrite() failure.\n");
            iret = 9;
            goto exit_func;
        }
        idx += len;

        if (fclose(fp) != 0) {
            fp = NULL;
            fprintf(stderr, "[ERROR] fclose() failure.\n");
            iret = 9;
            goto exit_func;
        }
        fp = NULL;
    }

exit_func:
    if (fp != NULL) {
        // Only after a failed write, which is the failure reported.
        fclose(fp);
        fp = NULL;
    }
    return iret;
}
