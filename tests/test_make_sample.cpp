// The sample product maker: the products it writes have the layout the tool
// reads, the tool extracts exactly the JPEGs it encoded, and they decode.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>

#include "fixture.h"
#include "runner.h"

using fixture::TempDir;
using runner::Result;

namespace {

const std::string kMaker = FTS_MAKE_SAMPLE_BIN;

// A decoded image, RGB.
struct Decoded {
    int width = 0;
    int height = 0;
    // Three bytes per pixel, rows from the top with no padding, so pixel (x, y) starts at (y *
    // width + x) * 3. A 97 by 33 image takes 9603 bytes.
    std::vector<uint8_t> rgb;
};

struct DecodeError {
    // Must stay the first member: libjpeg keeps a pointer to `pub`, and decodeErrorExit casts that
    // pointer back to the whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the test process. An error_exit handler must
// not return to the library, so it jumps to the setjmp in decodeGuarded.
void decodeErrorExit(j_common_ptr cinfo)
{
    longjmp(((DecodeError *)cinfo->err)->jump, 1);
}

// The libjpeg calls of decodeJpeg; an error jumps back into decodeGuarded.
void decompress(jpeg_decompress_struct *cinfo, const std::string &bytes, Decoded *out)
{
    // An error jumps over this frame without running destructors, so it may hold only plain locals
    // such as this pointer. The pixel buffer belongs to the caller's Decoded and is released
    // there.
    JSAMPROW row;

    jpeg_create_decompress(cinfo);
    // libjpeg reads straight from this memory without copying it, so `bytes` has to stay alive and
    // unchanged until decoding ends.
    jpeg_mem_src(cinfo, (const unsigned char *)bytes.data(), (unsigned long)bytes.size());
    jpeg_read_header(cinfo, TRUE);
    // Has to stand between these two calls: jpeg_read_header sets a default colour space, and
    // jpeg_start_decompress fixes the output format.
    cinfo->out_color_space = JCS_RGB;
    jpeg_start_decompress(cinfo);
    // The output size is reliable only once jpeg_start_decompress has run.
    out->width = (int)cinfo->output_width;
    out->height = (int)cinfo->output_height;
    out->rgb.assign((size_t)out->width * (size_t)out->height * 3, 0);
    while (cinfo->output_scanline < cinfo->output_height) {
        // jpeg_read_scanlines advances output_scanline, so the target row is worked out anew on
        // each pass. At width 97, row 2 starts at byte 582.
        row = &out->rgb[(size_t)cinfo->output_scanline * (size_t)out->width * 3];
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
}

// The setjmp sits in a function of its own that is still active while decompress runs, as longjmp
// requires. After an error `out` may be partly filled.
bool decodeGuarded(jpeg_decompress_struct *cinfo, DecodeError *err, const std::string &bytes,
                   Decoded *out)
{
    if (setjmp(err->jump) != 0) {
        return false;
    }
    decompress(cinfo, bytes, out);
    return true;
}

// Decode a whole JPEG image.  A truncated or corrupt one fails: libjpeg
// stops with an error or, for missing data, only warns, which counts too.
bool decodeJpeg(const std::string &bytes, Decoded *out)
{
    jpeg_decompress_struct cinfo;
    DecodeError err;
    bool ok;

    cinfo.err = jpeg_std_error(&err.pub);
    // Comes after jpeg_std_error, which would otherwise overwrite the handler, and before
    // decompress, since jpeg_create_decompress can already report an error.
    err.pub.error_exit = decodeErrorExit;
    ok = decodeGuarded(&cinfo, &err, bytes, out);
    ok = ok && err.pub.num_warnings == 0;
    // Reached after a failure as well; the jump skips jpeg_finish_decompress, and this call
    // releases whatever the decoder still holds.
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

// What the product holds at one path: its stored type, extents, filters and
// contents.
struct StoredDataset {
    bool found = false;
    hid_t type = -1; // a copy, closed by the destructor
    std::vector<hsize_t> dims;
    std::vector<H5Z_filter_t> filters;
    std::string bytes;
    StoredDataset() = default;
    // Two copies would close the same type identifier twice.
    StoredDataset(const StoredDataset &) = delete;
    StoredDataset &operator=(const StoredDataset &) = delete;
    ~StoredDataset()
    {
        if (type >= 0) {
            H5Tclose(type);
        }
    }
};

// A path that is not in the file leaves `found` false without a test failure, for the caller to
// judge. The ASSERT on opening the file returns from this function only, and the caller then stops
// on `found` too.
void inspect(const std::string &file, const char *path, StoredDataset *d)
{
    hid_t fid = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(fid, 0) << file;
    hid_t sds = H5Dopen2(fid, path, H5P_DEFAULT);
    if (sds >= 0) {
        d->found = true;
        d->type = H5Dget_type(sds);
        hid_t space = H5Dget_space(sds);
        d->dims.resize((size_t)H5Sget_simple_extent_ndims(space));
        H5Sget_simple_extent_dims(space, d->dims.data(), NULL);
        // The size is the number of elements times the size of the stored type. That same type
        // serves as memory type in H5Dread, so the bytes arrive unconverted: 24 by 16 one-byte
        // elements give 384 bytes.
        d->bytes.resize((size_t)H5Sget_simple_extent_npoints(space) * H5Tget_size(d->type));
        if (!d->bytes.empty()) {
            EXPECT_GE(H5Dread(sds, d->type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &d->bytes[0]), 0)
                << path;
        }
        hid_t dcpl = H5Dget_create_plist(sds);
        // Filters are collected in pipeline order. Only the identifier is wanted, so no room is
        // offered for the filter's parameters or name.
        for (int i = 0; i < H5Pget_nfilters(dcpl); i++) {
            unsigned int flags = 0;
            size_t nelmts = 0;
            d->filters.push_back(
                H5Pget_filter2(dcpl, (unsigned)i, &flags, &nelmts, NULL, 0, NULL, NULL));
        }
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Dclose(sds);
    }
    H5Fclose(fid);
}

// Paths of a product in `tmp`, the maker's copies of the images and the
// directory the tool extracts into.
struct Workspace {
    // Must be declared first: members are initialised in declaration order, and the paths below
    // are built from it.
    TempDir tmp;
    // The name carries the marker VORNEDFTS, without which the tool would refuse the product.
    std::string product = tmp / "FTS_L1B_VORNEDFTS_sample.h5";
    std::string encoded = tmp / "encoded";
    std::string out = tmp / "out";
};

// Make a product with `args` (plus its path and the image directory).
Result make(const Workspace &w, std::vector<std::string> args)
{
    // `args` is the function's own copy, so appending leaves the caller's case table as it was.
    // Because -o and -j are always added here, a test of their absence has to call runProgram
    // itself.
    args.insert(args.end(), {"-o", w.product, "-j", w.encoded});
    return runner::runProgram(kMaker, args);
}

// Mean absolute difference of two equally sized images over rows [y0, y1).
double meanDifference(const Decoded &a, const Decoded &b, int y0, int y1)
{
    // The mean is taken over channel bytes, not pixels, on a scale of 0 to 255. Both images must
    // have the same width and at least y1 rows, and y0 must be below y1, or the division is by
    // zero. For rows 15 to 100 at width 160 it covers bytes 7200 to 47999.
    double sum = 0;
    size_t from = (size_t)y0 * (size_t)a.width * 3;
    size_t to = (size_t)y1 * (size_t)a.width * 3;
    for (size_t i = from; i < to; i++) {
        sum += std::abs((int)a.rgb[i] - (int)b.rgb[i]);
    }
    return sum / (double)(to - from);
}

struct RoundTrip {
    const char *name;
    std::vector<std::string> args;
    // The number of points and the picture size that `args` must lead to, spelled out because some
    // cases leave them to the maker's defaults: 24 points of 320 by 240.
    int points;
    int width;
    int height;
    H5Z_filter_t filter; // on every dataset, or H5Z_FILTER_NONE
};

} // namespace

TEST(SampleMaker, ToolExtractsExactlyTheEncodedImages)
{
    // The sizes 97 and 33 are each one more than a multiple of 8, so the picture ends in partly
    // filled JPEG blocks on both sides. The cases without points check that even empty datasets
    // have the right type, extents and filter.
    const RoundTrip cases[] = {
        {"defaults", {}, 24, 320, 240, H5Z_FILTER_NONE},
        {"one pixel, lowest quality",
         {"-n", "3", "-W", "1", "-H", "1", "-q", "1"},
         3,
         1,
         1,
         H5Z_FILTER_NONE},
        {"odd size, deflate",
         {"-n", "5", "-W", "97", "-H", "33", "-q", "50", "-z", "6"},
         5,
         97,
         33,
         H5Z_FILTER_DEFLATE},
        {"szip", {"-n", "4", "-W", "64", "-H", "48", "--szip"}, 4, 64, 48, H5Z_FILTER_SZIP},
        {"no points", {"-n", "0"}, 0, 320, 240, H5Z_FILTER_NONE},
        {"no points, deflate", {"-n", "0", "-z", "1"}, 0, 320, 240, H5Z_FILTER_DEFLATE},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        Result made = make(w, c.args);
        ASSERT_EQ(made.status, 0) << made.err;

        // The layout fts_cam_dump reads, every dataset filtered as asked.
        const std::vector<H5Z_filter_t> filters = c.filter == H5Z_FILTER_NONE
                                                      ? std::vector<H5Z_filter_t>{}
                                                      : std::vector<H5Z_filter_t>{c.filter};
        // The order matters: the checks below use the index, 0 for the count, 1 for the image
        // stream, 2 for the lengths and 3 for the times.
        const struct {
            const char *path;
            hid_t type;
        } layout[] = {
            {"/exposureAttribute/numPoints", H5T_STD_I32LE},
            {"/CAM/data_CAM", H5T_STD_U8LE},
            {"/CAM/fileSize_CAM", H5T_STD_I32LE},
            {"/CAM/time_CAM", H5T_STD_U8LE},
        };
        StoredDataset stored[4];
        for (int i = 0; i < 4; i++) {
            inspect(w.product, layout[i].path, &stored[i]);
            ASSERT_TRUE(stored[i].found) << layout[i].path;
            // H5Tequal returns zero for different types and a negative value on error, so only a
            // positive result passes.
            EXPECT_GT(H5Tequal(stored[i].type, layout[i].type), 0) << layout[i].path;
            EXPECT_EQ(stored[i].filters, filters) << layout[i].path;
        }
        const hsize_t n = (hsize_t)c.points;
        // The length 4 is given explicitly because the value contains zero bytes, at which a plain
        // C string would end: 24 is stored as 18 00 00 00 in hexadecimal.
        EXPECT_EQ(stored[0].bytes, std::string((const char *)fixture::i32le({c.points}).data(), 4));
        EXPECT_EQ(stored[2].dims, std::vector<hsize_t>{n});
        // Each time stamp fills its row exactly, as "20261215T064100Z" has 16 characters and no
        // terminator is stored. Without points the extents are 0 by 16.
        EXPECT_EQ(stored[3].dims, (std::vector<hsize_t>{n, 16}));

        // The tool cuts out exactly the files the maker encoded, and each is
        // a whole picture of the asked size.
        std::vector<std::string> names = fixture::listDir(w.encoded);
        EXPECT_EQ(names.size(), (size_t)c.points);
        // The tool's output directory has to be made by the test, unlike the image directory,
        // which the maker creates.
        ASSERT_EQ(mkdir(w.out.c_str(), 0755), 0);
        Result r = runner::run({w.product, w.out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fixture::listDir(w.out), names);
        size_t total = 0;
        for (const std::string &name : names) {
            std::string bytes = fixture::readFile(w.out + "/" + name);
            EXPECT_EQ(bytes, fixture::readFile(w.encoded + "/" + name)) << name;
            total += bytes.size();
            Decoded d;
            EXPECT_TRUE(decodeJpeg(bytes, &d)) << name;
            EXPECT_EQ(d.width, c.width) << name;
            EXPECT_EQ(d.height, c.height) << name;
        }
        // Nothing but the images in the stream.
        EXPECT_EQ(stored[1].bytes.size(), total);
    }
}

TEST(SampleMaker, TruncatedImageDoesNotDecode)
{
    // The decode check above must be able to fail.
    Workspace w;
    ASSERT_EQ(make(w, {"-n", "1", "-W", "32", "-H", "32"}).status, 0);
    std::string bytes = fixture::readFile(w.encoded + "/20261215T064100Z.jpg");
    Decoded d;
    ASSERT_TRUE(decodeJpeg(bytes, &d));
    // Whether libjpeg stops with an error on the cut image or only warns about missing data,
    // decodeJpeg returns false. The text in the next check has no JPEG start marker, so it takes
    // the error path through the jump.
    EXPECT_FALSE(decodeJpeg(bytes.substr(0, bytes.size() / 2), &d));
    EXPECT_FALSE(decodeJpeg("not a JPEG", &d));
}

TEST(SampleMaker, ScenesChangeFromPointToPoint)
{
    // Away from the two caption bands, consecutive points show a different
    // picture, not just a different caption.
    Workspace w;
    ASSERT_EQ(make(w, {"-n", "4", "-W", "160", "-H", "120"}).status, 0);
    // The names are time stamps of fixed width, so listing them in name order is also their order
    // in time, and neighbours in the list are consecutive points.
    std::vector<std::string> names = fixture::listDir(w.encoded);
    ASSERT_EQ(names.size(), 4u);
    std::vector<Decoded> images(names.size());
    for (size_t i = 0; i < names.size(); i++) {
        ASSERT_TRUE(decodeJpeg(fixture::readFile(w.encoded + "/" + names[i]), &images[i]));
    }
    for (size_t i = 1; i < images.size(); i++) {
        // Rows 15 to 99 of the 120 leave out the top 15 and the bottom 20, where the captions are;
        // otherwise a changed caption could add to the difference.
        EXPECT_GT(meanDifference(images[i - 1], images[i], 15, 100), 4.0) << names[i];
    }
}

TEST(SampleMaker, TimeStampsStepFromTheStart)
{
    const struct {
        const char *start;
        const char *step;
        const char *points;
        std::vector<std::string> names;
    } cases[] = {
        {"20261215T064100Z",
         "10",
         "3",
         {"20261215T064100Z.jpg", "20261215T064110Z.jpg", "20261215T064120Z.jpg"}},
        {"20241231T235955Z", "5", "2", {"20241231T235955Z.jpg", "20250101T000000Z.jpg"}},
        {"20240228T120000Z", "86400", "2", {"20240228T120000Z.jpg", "20240229T120000Z.jpg"}},
        {"99991231T235959Z", "1", "1", {"99991231T235959Z.jpg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        Workspace w;
        Result made = make(w, {"-s", c.start, "-t", c.step, "-n", c.points, "-W", "8", "-H", "8"});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(fixture::listDir(w.encoded), c.names);
    }
}

TEST(SampleMaker, RefusesBadOptions)
{
    // Status 2 stands for a command line refused as such, and status 1 for a valid one whose work
    // cannot be done. Several values lie just past a limit, such as quality 101 or height 65501;
    // 30 February and hour 24 have the right format but name no real time.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"-n", "-1"}, 2, "invalid value for -n"},
        {{"-n", "3x"}, 2, "invalid value for -n"},
        {{"-W", "0"}, 2, "invalid value for -W"},
        {{"-H", "65501"}, 2, "invalid value for -H"},
        {{"-q", "101"}, 2, "invalid value for -q"},
        {{"-z", "10"}, 2, "invalid value for -z"},
        {{"-t", "0"}, 2, "invalid value for -t"},
        {{"-s", "20260230T000000Z"}, 2, "invalid value for -s"},
        {{"-s", "2026-12-15T06:41Z"}, 2, "invalid value for -s"},
        {{"-s", "20261215T246100Z"}, 2, "invalid value for -s"},
        {{"extra"}, 2, "unexpected argument"},
        {{"-s", "99991231T235959Z", "-n", "2"}, 1, "passes year 9999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Workspace w;
        Result r = make(w, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // make always supplies a usable output path, so a product found here would mean that the
        // maker wrote it before refusing.
        EXPECT_FALSE(fixture::exists(w.product));
    }

    Result r = runner::runProgram(kMaker, {"-n", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no output file"), std::string::npos) << r.err;

    TempDir tmp;
    // The maker creates missing parents for the -j directory but not for the -o file, so this path
    // cannot be created.
    r = runner::runProgram(kMaker, {"-n", "1", "-o", tmp / "missing/VORNEDFTS.h5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
}

TEST(SampleMaker, JpegDirIsCreatedWithItsParents)
{
    const struct {
        const char *what;
        std::string dir; // below the temporary directory
        bool file_in_way;
        int status;
        const char *message;
    } cases[] = {
        {"three missing levels", "a/b/c", false, 0, ""},
        {"trailing and doubled slashes", "a//b/c/", false, 0, ""},
        {"existing directory", ".", false, 0, ""},
        {"a file on the way", "f/sub", true, 1, "cannot create"},
        {"a file in its place", "f", true, 1, "is not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        // An empty regular file "f" stands either where a parent directory is needed or where the
        // image directory itself should be.
        if (c.file_in_way) {
            ASSERT_TRUE(fixture::writeFile(tmp / "f", ""));
        }
        std::string dir = tmp / c.dir;
        Result r = runner::runProgram(
            kMaker, {"-n", "2", "-W", "8", "-H", "8", "-o", tmp / "VORNEDFTS.h5", "-j", dir});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(fixture::exists(dir + "/20261215T064100Z.jpg"));
            EXPECT_TRUE(fixture::exists(dir + "/20261215T064110Z.jpg"));
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // A failure over the image directory must leave no product behind.
            EXPECT_FALSE(fixture::exists(tmp / "VORNEDFTS.h5"));
        }
    }
}

TEST(SampleMaker, PathWithoutMarkerIsWrittenWithAWarning)
{
    // The tool looks for the marker anywhere in the path, and so does the
    // warning.
    const struct {
        const char *product; // below the temporary directory
        bool warned;
    } cases[] = {
        {"sample.h5", true},
        {"vornedfts.h5", true},
        {"FTS_L1B_VORNEDFTS_x.h5", false},
        {"VORNEDFTS/sample.h5", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.product);
        TempDir tmp;
        // With the marker in the temporary path, no case could expect a warning.
        ASSERT_EQ(tmp.path().find("VORNEDFTS"), std::string::npos);
        // Needed by the last case, because the maker does not create the parent directory of the
        // product.
        ASSERT_EQ(mkdir((tmp / "VORNEDFTS").c_str(), 0755), 0);
        Result r =
            runner::runProgram(kMaker, {"-n", "1", "-W", "8", "-H", "8", "-o", tmp / c.product});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fixture::exists(tmp / c.product));
        EXPECT_EQ(r.err.find("warning") != std::string::npos, c.warned) << r.err;
        if (c.warned) {
            EXPECT_NE(r.err.find("VORNEDFTS"), std::string::npos) << r.err;
        }
    }
}

// Mean brightness (sum of the three channels) of a decoded image.
double meanBrightness(const Decoded &d)
{
    double sum = 0;
    for (uint8_t v : d.rgb) {
        sum += v;
    }
    // The buffer holds three bytes per pixel, so three times the mean byte is the mean sum per
    // pixel, between 0 and 765: a pixel of 10, 20 and 30 counts as 60. The image must not be
    // empty.
    return 3.0 * sum / (double)d.rgb.size();
}

TEST(SampleMaker, SceneShowsTheTimeOfDayOfItsStamp)
{
    // Noon, dusk and midnight as points 0, 1 and 2: the picture darkens in
    // that order whatever the points' places in the product.
    Workspace w;
    // A step of 21600 seconds is six hours, so the third point falls on midnight of the next day,
    // hence the changed date in its file name.
    Result made =
        make(w, {"-n", "3", "-s", "20261215T120000Z", "-t", "21600", "-W", "64", "-H", "48"});
    ASSERT_EQ(made.status, 0) << made.err;
    const char *names[] = {"20261215T120000Z.jpg", "20261215T180000Z.jpg", "20261216T000000Z.jpg"};
    double brightness[3];
    for (int i = 0; i < 3; i++) {
        Decoded d;
        ASSERT_TRUE(decodeJpeg(fixture::readFile(w.encoded + "/" + names[i]), &d)) << names[i];
        brightness[i] = meanBrightness(d);
    }
    // The margin of 60 on the summed scale is an average of 20 levels per channel.
    EXPECT_GT(brightness[0], brightness[1] + 60);
    EXPECT_GT(brightness[1], brightness[2] + 60);
}
