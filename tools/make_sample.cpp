// fts_make_sample: write a sample FTS Level-1B product whose CAM images are
// real JPEG pictures of a synthetic camera scene, one per point.
//
// The product holds what fts_cam_dump reads:
//   /exposureAttribute/numPoints  H5T_STD_I32LE, 1 element: N
//   /CAM/data_CAM                 H5T_STD_U8LE, the N JPEG images back to back
//   /CAM/fileSize_CAM             H5T_STD_I32LE, N image lengths
//   /CAM/time_CAM                 H5T_STD_U8LE, N x 16: the time stamps
// Each time stamp reads like "20261215T064100Z", the first point at the
// start time and every further one a fixed step later.
#include <getopt.h>
#include <hdf5.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "scene.h"

// Text fts_cam_dump requires in a product's path.
#define PRODUCT_MARKER "VORNEDFTS"

// Bytes of one time record.
#define STAMP_SIZE 16

// Exit statuses.
enum {
    STATUS_OK = 0,
    STATUS_FAILED = 1,
    STATUS_USAGE = 2,
};

// What to make, as given on the command line.
struct Options {
    long points;
    long width;
    long height;
    long quality;
    const char *output;
    const char *jpeg_dir;
    const char *start;
    long step;
    long deflate; // level 0..9, or -1 for none
    bool szip;
};

// The product's contents, built in memory before the file is written.
struct Sample {
    std::vector<uint8_t> stream;
    std::vector<int32_t> lengths;
    std::vector<char> times; // STAMP_SIZE bytes per point, no terminators
};

// libjpeg reports a fatal error by calling error_exit, which must not return:
// it jumps back into encodeJpeg instead of ending the process.
struct JpegError {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
};

static void printUsage(FILE *fp)
{
    fprintf(fp, "Usage: fts_make_sample [options] -o OUTPUT.h5\n"
                "\n"
                "Write a sample FTS Level-1B product with real JPEG camera images.\n"
                "fts_cam_dump reads only products whose path contains VORNEDFTS\n"
                "(a product written under another path is made, with a warning).\n"
                "\n"
                "  -o, --output PATH     product to write (required; replaced if it exists)\n"
                "  -n, --points N        number of points (default 24)\n"
                "  -W, --width PX        image width, 1..65500 (default 320)\n"
                "  -H, --height PX       image height, 1..65500 (default 240)\n"
                "  -q, --quality Q       JPEG quality, 1..100 (default 85)\n"
                "  -s, --start STAMP     time stamp of the first point, YYYYMMDDTHHMMSSZ\n"
                "                        (default 20261215T064100Z)\n"
                "  -t, --step SECONDS    time between points, 1..1000000000 (default 10)\n"
                "  -z, --deflate LEVEL   compress every dataset with deflate, level 0..9\n"
                "  -S, --szip            compress every dataset with SZIP\n"
                "  -j, --jpeg-dir DIR    also write each encoded image to DIR/<stamp>.jpg\n"
                "                        (DIR and its parents are created if missing)\n"
                "  -h, --help            show this text\n");
}

// Parse a whole decimal integer within [min, max].  Returns 0 or 1.
static int parseLong(const char *text, long min, long max, long *value)
{
    int iret = 0;
    char *end = NULL;
    long v;

    errno = 0;
    v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        iret = 1;
        goto exit_func;
    }
    *value = v;

exit_func:
    return iret;
}

// The value of `n` decimal digits at `s`, or -1 if one of them is no digit.
static int digitsValue(const char *s, int n)
{
    int v = 0;
    int i;

    for (i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Parse a time stamp "YYYYMMDDTHHMMSSZ" (UTC) into seconds since the epoch.
// Refuses any other shape and dates that do not exist (Feb 30, hour 24).
// Returns 0 or 1.
static int parseStamp(const char *text, time_t *t)
{
    int iret = 0;
    struct tm tm;
    struct tm back;
    int year, mon, mday, hour, min, sec;

    if (strlen(text) != STAMP_SIZE || text[8] != 'T' || text[15] != 'Z') {
        iret = 1;
        goto exit_func;
    }
    year = digitsValue(text, 4);
    mon = digitsValue(text + 4, 2);
    mday = digitsValue(text + 6, 2);
    hour = digitsValue(text + 9, 2);
    min = digitsValue(text + 11, 2);
    sec = digitsValue(text + 13, 2);
    if (year < 1000 || mon < 1 || mday < 1 || hour < 0 || min < 0 || sec < 0) {
        iret = 1;
        goto exit_func;
    }
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    *t = timegm(&tm);
    // timegm normalises out-of-range fields; a real date survives the trip.
    if (gmtime_r(t, &back) == NULL || back.tm_year != year - 1900 || back.tm_mon != mon - 1 ||
        back.tm_mday != mday || back.tm_hour != hour || back.tm_min != min || back.tm_sec != sec) {
        iret = 1;
        goto exit_func;
    }

exit_func:
    return iret;
}

// Format `t` as "YYYYMMDDTHHMMSSZ" into `out` (STAMP_SIZE + 1 bytes).
// Returns 1 when the year does not have four digits.
static int formatStamp(time_t t, char *out)
{
    int iret = 0;
    struct tm tm;
    char buf[64];

    if (gmtime_r(&t, &tm) == NULL || strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm) == 0 ||
        strlen(buf) != STAMP_SIZE) {
        iret = 1;
        goto exit_func;
    }
    memcpy(out, buf, STAMP_SIZE + 1);

exit_func:
    return iret;
}

// Seconds since midnight UTC at `t`, 0 to 86399: the time of day its stamp
// shows (UTC days have exactly 86400 seconds in time_t).
static int secondOfDay(time_t t)
{
    return (int)(((t % 86400) + 86400) % 86400);
}

// Read the command line into `opt`.  Returns 0, STATUS_USAGE after a message
// on a bad option, or -1 when the help text was asked for.
static int parseOptions(int argc, char **argv, Options *opt)
{
    static const struct option longopts[] = {
        {"output", required_argument, NULL, 'o'},  {"points", required_argument, NULL, 'n'},
        {"width", required_argument, NULL, 'W'},   {"height", required_argument, NULL, 'H'},
        {"quality", required_argument, NULL, 'q'}, {"start", required_argument, NULL, 's'},
        {"step", required_argument, NULL, 't'},    {"deflate", required_argument, NULL, 'z'},
        {"szip", no_argument, NULL, 'S'},          {"jpeg-dir", required_argument, NULL, 'j'},
        {"help", no_argument, NULL, 'h'},          {NULL, 0, NULL, 0},
    };
    int iret = 0;
    int c;
    int bad;
    time_t first;

    opt->points = 24;
    opt->width = 320;
    opt->height = 240;
    opt->quality = 85;
    opt->output = NULL;
    opt->jpeg_dir = NULL;
    opt->start = "20261215T064100Z";
    opt->step = 10;
    opt->deflate = -1;
    opt->szip = false;

    while ((c = getopt_long(argc, argv, "o:n:W:H:q:s:t:z:Sj:h", longopts, NULL)) != -1) {
        bad = 0;
        switch (c) {
            case 'o':
                opt->output = optarg;
                break;
            case 'n':
                bad = parseLong(optarg, 0, INT32_MAX, &opt->points);
                break;
            case 'W':
                bad = parseLong(optarg, 1, JPEG_MAX_DIMENSION, &opt->width);
                break;
            case 'H':
                bad = parseLong(optarg, 1, JPEG_MAX_DIMENSION, &opt->height);
                break;
            case 'q':
                bad = parseLong(optarg, 1, 100, &opt->quality);
                break;
            case 's':
                opt->start = optarg;
                bad = parseStamp(optarg, &first);
                break;
            case 't':
                bad = parseLong(optarg, 1, 1000000000, &opt->step);
                break;
            case 'z':
                bad = parseLong(optarg, 0, 9, &opt->deflate);
                break;
            case 'S':
                opt->szip = true;
                break;
            case 'j':
                opt->jpeg_dir = optarg;
                break;
            case 'h':
                iret = -1;
                goto exit_func;
            default:
                iret = STATUS_USAGE;
                goto exit_func;
        }
        if (bad != 0) {
            fprintf(stderr, "fts_make_sample: invalid value for -%c: \"%s\"\n", c, optarg);
            iret = STATUS_USAGE;
            goto exit_func;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "fts_make_sample: unexpected argument \"%s\"\n", argv[optind]);
        iret = STATUS_USAGE;
        goto exit_func;
    }
    if (opt->output == NULL || opt->output[0] == '\0') {
        fprintf(stderr, "fts_make_sample: no output file given (-o PATH)\n");
        iret = STATUS_USAGE;
        goto exit_func;
    }

exit_func:
    if (iret == STATUS_USAGE) {
        printUsage(stderr);
    }
    return iret;
}

static void jpegErrorExit(j_common_ptr cinfo)
{
    JpegError *err = (JpegError *)cinfo->err;
    char msg[JMSG_LENGTH_MAX];

    (*cinfo->err->format_message)(cinfo, msg);
    fprintf(stderr, "fts_make_sample: libjpeg: %s\n", msg);
    longjmp(err->jump, 1);
}

// The libjpeg calls of encodeJpeg, any of which may jump back into it.
static void compressPicture(struct jpeg_compress_struct *cinfo, const Picture *pic, int quality,
                            unsigned char **out, unsigned long *out_size)
{
    JSAMPROW row;

    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, out, out_size);
    cinfo->image_width = (JDIMENSION)pic->width;
    cinfo->image_height = (JDIMENSION)pic->height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    while (cinfo->next_scanline < cinfo->image_height) {
        row = (JSAMPROW)&pic->rgb[(size_t)cinfo->next_scanline * (size_t)pic->width * 3];
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
}

// Run compressPicture with a landing point for libjpeg's errors; the jump
// lands while this frame is live, and nothing here outlives it in a
// register.  Returns 0, or 1 after a libjpeg error.
static int compressGuarded(struct jpeg_compress_struct *cinfo, JpegError *jerr, const Picture *pic,
                           int quality, unsigned char **out, unsigned long *out_size)
{
    if (setjmp(jerr->jump) != 0) {
        return 1;
    }
    compressPicture(cinfo, pic, quality, out, out_size);
    return 0;
}

// Encode `pic` as a baseline JFIF image at `quality`.  On success *out holds
// a malloc'ed buffer of *out_size bytes that the caller frees.  Returns 0
// or 1.
static int encodeJpeg(const Picture *pic, int quality, unsigned char **out, unsigned long *out_size)
{
    int iret = 0;
    struct jpeg_compress_struct cinfo;
    JpegError jerr;

    *out = NULL;
    *out_size = 0;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpegErrorExit;
    iret = compressGuarded(&cinfo, &jerr, pic, quality, out, out_size);
    jpeg_destroy_compress(&cinfo);
    if (iret != 0 && *out != NULL) {
        free(*out);
        *out = NULL;
        *out_size = 0;
    }
    return iret;
}

// Write `size` bytes to "<dir>/<stamp>.jpg".  Returns 0 or 1.
static int writeJpegFile(const char *dir, const char *stamp, const unsigned char *data, size_t size)
{
    int iret = 0;
    char path[4096];
    FILE *fp = NULL;
    int n;

    n = snprintf(path, sizeof(path), "%s/%s.jpg", dir, stamp);
    if (n < 0 || (size_t)n >= sizeof(path)) {
        fprintf(stderr, "fts_make_sample: image path too long in \"%s\"\n", dir);
        iret = 1;
        goto exit_func;
    }
    fp = fopen(path, "wb");
    if (fp == NULL) {
        fprintf(stderr, "fts_make_sample: cannot create \"%s\": %s\n", path, strerror(errno));
        iret = 1;
        goto exit_func;
    }
    if (size > 0 && fwrite(data, size, 1, fp) != 1) {
        fprintf(stderr, "fts_make_sample: cannot write \"%s\": %s\n", path, strerror(errno));
        iret = 1;
        goto exit_func;
    }

exit_func:
    if (fp != NULL) {
        if (fclose(fp) != 0 && iret == 0) {
            fprintf(stderr, "fts_make_sample: cannot write \"%s\": %s\n", path, strerror(errno));
            iret = 1;
        }
        fp = NULL;
    }
    return iret;
}

// Create the directory `path` and any missing parents, as "mkdir -p" does:
// each prefix that ends before a slash, then the whole path.  An existing
// directory is fine; anything else in the way is an error.  Returns 0 or 1
// after a message.
static int makeDirs(const char *path)
{
    int iret = 0;
    const size_t len = strlen(path);
    std::string prefix;
    struct stat st;
    size_t i;

    for (i = 1; i <= len; i++) {
        if (i < len && path[i] != '/') {
            continue;
        }
        prefix.assign(path, i);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "fts_make_sample: cannot create \"%s\": %s\n", prefix.c_str(),
                    strerror(errno));
            iret = 1;
            goto exit_func;
        }
    }
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "fts_make_sample: \"%s\" is not a directory\n", path);
        iret = 1;
        goto exit_func;
    }

exit_func:
    return iret;
}

// Render, encode and collect the images and time stamps of every point,
// writing each image to opt->jpeg_dir as well when it is set.  Returns 0 or 1.
static int buildSample(const Options *opt, Sample *sample)
{
    int iret = 0;
    Picture pic;
    time_t first = 0;
    time_t t;
    unsigned char *jpeg = NULL;
    unsigned long jpeg_size = 0;
    char stamp[STAMP_SIZE + 1];
    long i;

    if (parseStamp(opt->start, &first) != 0) {
        fprintf(stderr, "fts_make_sample: invalid start time \"%s\"\n", opt->start);
        iret = 1;
        goto exit_func;
    }
    // Stamps grow with the index, so the last one tells whether all fit.
    if (opt->points > 0 &&
        formatStamp(first + (time_t)(opt->points - 1) * (time_t)opt->step, stamp) != 0) {
        fprintf(stderr, "fts_make_sample: the time stamp of the last point passes year 9999\n");
        iret = 1;
        goto exit_func;
    }
    if (opt->jpeg_dir != NULL && makeDirs(opt->jpeg_dir) != 0) {
        iret = 1;
        goto exit_func;
    }

    for (i = 0; i < opt->points; i++) {
        t = first + (time_t)i * (time_t)opt->step;
        formatStamp(t, stamp);
        renderScene(&pic, (int)opt->width, (int)opt->height, (int)i, secondOfDay(t), stamp);
        if (encodeJpeg(&pic, (int)opt->quality, &jpeg, &jpeg_size) != 0) {
            iret = 1;
            goto exit_func;
        }
        if (jpeg_size > (unsigned long)INT32_MAX) {
            fprintf(stderr,
                    "fts_make_sample: image %ld takes %lu bytes, more than a length holds\n", i,
                    jpeg_size);
            iret = 1;
            goto exit_func;
        }
        if (opt->jpeg_dir != NULL && writeJpegFile(opt->jpeg_dir, stamp, jpeg, jpeg_size) != 0) {
            iret = 1;
            goto exit_func;
        }
        sample->stream.insert(sample->stream.end(), jpeg, jpeg + jpeg_size);
        sample->lengths.push_back((int32_t)jpeg_size);
        sample->times.insert(sample->times.end(), stamp, stamp + STAMP_SIZE);
        free(jpeg);
        jpeg = NULL;
    }

exit_func:
    if (jpeg != NULL) {
        free(jpeg);
        jpeg = NULL;
    }
    return iret;
}

// Create the dataset `path` (groups on the way included) of file type
// `file_type` and extents `dims`, and write `data`, laid out as `mem_type`,
// into it.  With compression asked for, the layout is chunked and extendible
// along the first dimension so that empty datasets work too.  Returns 0 or 1.
static int writeDataset(hid_t file_id, const char *path, hid_t file_type, hid_t mem_type, int rank,
                        const hsize_t *dims, const void *data, const Options *opt)
{
    int iret = 0;
    hid_t space_id = -1;
    hid_t dcpl_id = -1;
    hid_t lcpl_id = -1;
    hid_t sds_id = -1;
    hsize_t maxdims[2];
    hsize_t chunk[2];
    hsize_t row = 1;
    hsize_t elements;
    int i;

    // Chunks of up to 65536 elements along the first dimension, never
    // empty, and of at least 8 elements, SZIP's block.
    for (i = 1; i < rank; i++) {
        row *= dims[i];
        maxdims[i] = dims[i];
        chunk[i] = dims[i];
    }
    maxdims[0] = H5S_UNLIMITED;
    chunk[0] = dims[0] < 65536 / row ? dims[0] : 65536 / row;
    if (chunk[0] * row < 8) {
        chunk[0] = (8 + row - 1) / row;
    }
    elements = dims[0] * row;

    dcpl_id = H5Pcreate(H5P_DATASET_CREATE);
    lcpl_id = H5Pcreate(H5P_LINK_CREATE);
    if (dcpl_id < 0 || lcpl_id < 0 || H5Pset_create_intermediate_group(lcpl_id, 1) < 0) {
        iret = 1;
        goto exit_func;
    }
    if (opt->deflate >= 0 || opt->szip) {
        if (H5Pset_chunk(dcpl_id, rank, chunk) < 0 ||
            (opt->szip && H5Pset_szip(dcpl_id, H5_SZIP_NN_OPTION_MASK, 8) < 0) ||
            (opt->deflate >= 0 && H5Pset_deflate(dcpl_id, (unsigned)opt->deflate) < 0)) {
            iret = 1;
            goto exit_func;
        }
        space_id = H5Screate_simple(rank, dims, maxdims);
    } else {
        space_id = H5Screate_simple(rank, dims, NULL);
    }
    if (space_id < 0) {
        iret = 1;
        goto exit_func;
    }
    sds_id = H5Dcreate2(file_id, path, file_type, space_id, lcpl_id, dcpl_id, H5P_DEFAULT);
    if (sds_id < 0) {
        iret = 1;
        goto exit_func;
    }
    // An empty dataset has nothing to write (and no buffer to write from).
    if (elements > 0 && H5Dwrite(sds_id, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
        iret = 1;
        goto exit_func;
    }

exit_func:
    if (iret != 0) {
        fprintf(stderr, "fts_make_sample: cannot write dataset \"%s\"\n", path);
    }
    if (sds_id > 0 && H5Dclose(sds_id) < 0 && iret == 0) {
        fprintf(stderr, "fts_make_sample: cannot close dataset \"%s\"\n", path);
        iret = 1;
    }
    if (space_id > 0) {
        H5Sclose(space_id);
    }
    if (lcpl_id > 0) {
        H5Pclose(lcpl_id);
    }
    if (dcpl_id > 0) {
        H5Pclose(dcpl_id);
    }
    return iret;
}

// Write the product file from the collected sample.  Returns 0 or 1.
static int writeProduct(const Options *opt, const Sample *sample)
{
    int iret = 0;
    hid_t file_id = -1;
    int32_t num_points = (int32_t)opt->points;
    hsize_t one = 1;
    hsize_t stream_size = sample->stream.size();
    hsize_t n = sample->lengths.size();
    hsize_t time_dims[2] = {n, STAMP_SIZE};
    unsigned int szip_config = 0;

    if (opt->szip && (H5Zfilter_avail(H5Z_FILTER_SZIP) <= 0 ||
                      H5Zget_filter_info(H5Z_FILTER_SZIP, &szip_config) < 0 ||
                      (szip_config & H5Z_FILTER_CONFIG_ENCODE_ENABLED) == 0)) {
        fprintf(stderr, "fts_make_sample: this HDF5 library cannot encode SZIP\n");
        iret = 1;
        goto exit_func;
    }

    file_id = H5Fcreate(opt->output, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file_id < 0) {
        fprintf(stderr, "fts_make_sample: cannot create \"%s\"\n", opt->output);
        iret = 1;
        goto exit_func;
    }
    if (writeDataset(file_id, "/exposureAttribute/numPoints", H5T_STD_I32LE, H5T_NATIVE_INT32, 1,
                     &one, &num_points, opt) != 0 ||
        writeDataset(file_id, "/CAM/data_CAM", H5T_STD_U8LE, H5T_NATIVE_UINT8, 1, &stream_size,
                     sample->stream.data(), opt) != 0 ||
        writeDataset(file_id, "/CAM/fileSize_CAM", H5T_STD_I32LE, H5T_NATIVE_INT32, 1, &n,
                     sample->lengths.data(), opt) != 0 ||
        writeDataset(file_id, "/CAM/time_CAM", H5T_STD_U8LE, H5T_NATIVE_UINT8, 2, time_dims,
                     sample->times.data(), opt) != 0) {
        iret = 1;
        goto exit_func;
    }

exit_func:
    if (file_id > 0 && H5Fclose(file_id) < 0 && iret == 0) {
        fprintf(stderr, "fts_make_sample: cannot close \"%s\"\n", opt->output);
        iret = 1;
    }
    return iret;
}

// Parse the options, build the sample and write the product.  An output
// path without the product marker, which fts_cam_dump refuses, is warned
// about but still written: such a product is of use renamed, linked under
// another name, or to show the tool's refusal.
int main(int argc, char **argv)
{
    int iret = STATUS_OK;
    Options opt;
    Sample sample;
    int parsed;

    parsed = parseOptions(argc, argv, &opt);
    if (parsed == -1) {
        printUsage(stdout);
        goto exit_func;
    }
    if (parsed != 0) {
        iret = STATUS_USAGE;
        goto exit_func;
    }
    if (strstr(opt.output, PRODUCT_MARKER) == NULL) {
        fprintf(stderr,
                "fts_make_sample: warning: \"%s\" does not contain %s; fts_cam_dump will "
                "refuse it under that name\n",
                opt.output, PRODUCT_MARKER);
    }
    if (buildSample(&opt, &sample) != 0 || writeProduct(&opt, &sample) != 0) {
        iret = STATUS_FAILED;
        goto exit_func;
    }
    printf("%s: %ld points of %ldx%ld JPEG images (quality %ld), %zu bytes of image data\n",
           opt.output, opt.points, opt.width, opt.height, opt.quality, sample.stream.size());

exit_func:
    return iret;
}
