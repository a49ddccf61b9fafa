// The dump stage: write every point's CAM image to "<out_dir>/<stem>.jpg".
#include "out_fts_point.h"

#include "output.h"
#include "product_copy.h"
#include "run_link.h"
#include "shown_text.h"
#include "storage.h"
#include "stream_chunks.h"
#include "thread_seal.h"
#include "util.h"
#include "writers_ahead.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Size of one time record in time_CAM.
#define TIME_RECORD_SIZE 16

// Check, before anything is cut, that the loaded product keeps the relations
// the dump relies on: numPoints holds at least 4 bytes; for N points,
// fileSize_CAM holds N lengths and time_CAM N records; no length is
// negative; and the first N lengths fit the image stream.  Offsets are
// 64-bit: N lengths of at most 2^31-1 bytes add up to less than 2^62.  Sets
// *num_points to N and, if asked, *image_bytes to the stream bytes the N
// images take.  Returns 0, or DUMP_FAILED after one line naming the broken
// relation.
int checkCamRelations(int32_t *num_points, uint64_t *image_bytes)
{
    int iret = 0;
    int32_t n = 0;
    int32_t len;
    uint64_t sum = 0;
    int32_t i;

    *num_points = 0;
    if (image_bytes != NULL) {
        *image_bytes = 0;
    }
    if (g_fts.numPoints.data == NULL || g_fts.numPoints.memsz < sizeof(int32_t)) {
        errorf("[ERROR] numPoints holds %zu bytes; at least 4 are needed.\n",
               g_fts.numPoints.memsz);
        iret = DUMP_FAILED;
        goto exit_func;
    }
    memcpy(&n, g_fts.numPoints.data, sizeof(n));
    if (n <= 0) {
        goto exit_func;
    }

    if (g_fts.fileSize_CAM.memsz / sizeof(int32_t) < (uint64_t)n) {
        errorf("[ERROR] fileSize_CAM holds %zu lengths for %" PRId32 " points.\n",
               g_fts.fileSize_CAM.memsz / sizeof(int32_t), n);
        iret = DUMP_FAILED;
        goto exit_func;
    }
    if (g_fts.time_CAM.memsz / TIME_RECORD_SIZE < (uint64_t)n) {
        errorf("[ERROR] time_CAM holds %zu bytes; %" PRId32 " points need %" PRIu64 ".\n",
               g_fts.time_CAM.memsz, n, (uint64_t)n * TIME_RECORD_SIZE);
        iret = DUMP_FAILED;
        goto exit_func;
    }

    for (i = 0; i < n; i++) {
        memcpy(&len, (const char *)g_fts.fileSize_CAM.data + (size_t)i * sizeof(int32_t),
               sizeof(len));
        if (len < 0) {
            errorf("[ERROR] fileSize_CAM[%" PRId32 "] is negative (%" PRId32 ").\n", i, len);
            iret = DUMP_FAILED;
            goto exit_func;
        }
        sum += (uint64_t)len;
    }
    if (sum > g_fts.data_CAM.memsz) {
        errorf("[ERROR] the first %" PRId32 " lengths of fileSize_CAM add up to %" PRIu64
               " bytes; data_CAM holds %zu.\n",
               n, sum, g_fts.data_CAM.memsz);
        iret = DUMP_FAILED;
        goto exit_func;
    }
    *num_points = n;
    if (image_bytes != NULL) {
        *image_bytes = sum;
    }

exit_func:
    return iret;
}

// Longest file name (less ".jpg") an image may be given: a 16-byte stem,
// "_", a point index and "_", a count.
#define IMAGE_NAME_MAX 48

namespace {

// A point whose image went under another name than its stem.
struct RenamedPoint {
    int32_t point;
    int32_t first; // the point whose image went under its stem before
    char name[IMAGE_NAME_MAX];
};

// The names (less ".jpg") the images of this run were written under, so
// that no image overwrites another of the same run: a hash table of point
// indices (plus 1; 0 is a free slot), each standing for the name its
// point's image went under, which is its stem but for the few points that
// were renamed, kept in point order.
struct NameTable {
    uint32_t *slots;
    size_t mask;
    RenamedPoint *renamed;
    size_t count;
    size_t capacity;
};

} // namespace

// The stem of point `i`: its time record up to the first NUL, at most 16
// bytes, into `stem`.
static void stemOf(int32_t i, char *stem)
{
    memcpy(stem, (const char *)g_fts.time_CAM.data + (size_t)i * TIME_RECORD_SIZE,
           TIME_RECORD_SIZE);
    stem[TIME_RECORD_SIZE] = '\0';
}

// The name point `i`'s image went under, into `name`.
static void writtenName(const NameTable *t, int32_t i, char *name)
{
    size_t low = 0;
    size_t high = t->count;
    size_t mid;

    while (low < high) {
        mid = low + (high - low) / 2;
        if (t->renamed[mid].point < i) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < t->count && t->renamed[low].point == i) {
        memcpy(name, t->renamed[low].name, IMAGE_NAME_MAX);
    } else {
        stemOf(i, name);
    }
}

// FNV-1a of a name.
static uint64_t hashName(const char *name)
{
    uint64_t h = 14695981039346656037ULL;

    for (; *name != '\0'; name++) {
        h = (h ^ (unsigned char)*name) * 1099511628211ULL;
    }
    return h;
}

// The point whose image went under `name` in this run, or -1; and where
// the name would go in the table.
static int32_t findName(const NameTable *t, const char *name, size_t *slot)
{
    char other[IMAGE_NAME_MAX];
    size_t at = (size_t)hashName(name) & t->mask;

    while (t->slots[at] != 0) {
        writtenName(t, (int32_t)(t->slots[at] - 1), other);
        if (strcmp(other, name) == 0) {
            *slot = at;
            return (int32_t)(t->slots[at] - 1);
        }
        at = (at + 1) & t->mask;
    }
    *slot = at;
    return -1;
}

// A table for `n` points (at most half full).  Returns 0, or DUMP_FAILED
// after its line when the memory cannot be had.
static int initNames(NameTable *t, int32_t n)
{
    size_t size = 16;

    t->slots = NULL;
    t->renamed = NULL;
    t->count = 0;
    t->capacity = 0;
    while (size < (size_t)n * 2) {
        size *= 2;
    }
    t->mask = size - 1;
    t->slots = (uint32_t *)calloc(size, sizeof(uint32_t));
    if (t->slots == NULL) {
        errorf("[ERROR] cannot allocate %zu bytes.\n", size * sizeof(uint32_t));
        return DUMP_FAILED;
    }
    return 0;
}

static void freeNames(NameTable *t)
{
    free(t->slots);
    t->slots = NULL;
    free(t->renamed);
    t->renamed = NULL;
}

// Give point `i`, whose stem is `stem`, the name its image goes under in
// `name`: its stem, unless an image of this run already went under that
// name, when it is "<stem>_<i>" (then "<stem>_<i>_2", "_3", ... should
// that be taken too).  Sets *first to the point whose image took the name
// before, or -1.  Returns 0, or DUMP_FAILED when the memory for a renamed
// point cannot be had (with its line where `tell`, else none).
static int claimQuietly(NameTable *t, int32_t i, const char *stem, char *name, int32_t *first,
                        bool tell)
{
    size_t slot;
    int32_t other;
    RenamedPoint *grown;
    size_t capacity;
    int tries;

    snprintf(name, IMAGE_NAME_MAX, "%s", stem);
    *first = findName(t, name, &slot);
    if (*first < 0) {
        t->slots[slot] = (uint32_t)i + 1;
        return 0;
    }
    snprintf(name, IMAGE_NAME_MAX, "%s_%" PRId32, stem, i);
    for (tries = 2; (other = findName(t, name, &slot)) >= 0; tries++) {
        snprintf(name, IMAGE_NAME_MAX, "%s_%" PRId32 "_%d", stem, i, tries);
    }
    (void)other;
    if (t->count == t->capacity) {
        capacity = t->capacity == 0 ? 16 : t->capacity * 2;
        grown = (RenamedPoint *)realloc(t->renamed, capacity * sizeof(RenamedPoint));
        if (grown == NULL) {
            if (tell) {
                errorf("[ERROR] cannot allocate %zu bytes.\n", capacity * sizeof(RenamedPoint));
            }
            return DUMP_FAILED;
        }
        t->renamed = grown;
        t->capacity = capacity;
    }
    t->renamed[t->count].point = i;
    t->renamed[t->count].first = *first;
    memcpy(t->renamed[t->count].name, name, IMAGE_NAME_MAX);
    t->count++;
    t->slots[slot] = (uint32_t)i + 1;
    return 0;
}

// The line that says point `i` (of stem `stem`) was renamed `name`, as
// point `first` had its stem's name.
static void tellRenamed(int32_t i, const char *stem, const char *name, int32_t first)
{
    char shown[4 * IMAGE_NAME_MAX + 1];
    char shown_name[4 * IMAGE_NAME_MAX + 1];

    errorf("[WARNING] point %" PRId32 " has the file name \"%s.jpg\" of point %" PRId32
           " in this run; its image is written as \"%s.jpg\".\n",
           i, shownText(stem, STDERR_FILENO, shown, sizeof(shown)), first,
           shownText(name, STDERR_FILENO, shown_name, sizeof(shown_name)));
}

// claimQuietly, said in one line on standard error where the point was
// renamed (naming both points).
static int claimName(NameTable *t, int32_t i, const char *stem, char *name)
{
    int32_t first;
    int iret = claimQuietly(t, i, stem, name, &first, true);

    if (iret == 0 && first >= 0) {
        tellRenamed(i, stem, name, first);
    }
    return iret;
}

// The most bytes the images of one product may take (UINT64_MAX: no
// limit), and the words after the line that refuses a product beyond it
// (how the limit is changed).
static uint64_t g_output_limit = UINT64_MAX;
static const char *g_output_limit_hint = "";

// Refuse, before the first image, a product whose images would take more
// than `bytes` bytes in all (UINT64_MAX: none is refused), so that a
// malformed product whose stream reads as far more than the file holds (a
// chunked stream of which a few chunks are written, the rest read as the
// fill value) cannot fill the disk.  `hint` ends the line that says so.
void setOutputLimit(uint64_t bytes, const char *hint)
{
    g_output_limit = bytes;
    g_output_limit_hint = hint != NULL ? hint : "";
}

// Where the images go.  Each point claims its name in order; with writers
// ahead (writers_ahead.h), the points ahead of the dump are named first,
// quietly, and offered to them, and a point named ahead says at its turn
// that it was renamed.  A point whose name could not be claimed ahead is
// where the dump fails, in its turn.
struct Naming {
    NameTable *names;
    WritersAhead *ahead;
    const char *lengths;
    const char *stream;   // the stream held in memory, or null
    bool chunked;         // the stream is read in chunks: only a window's points are offered
    uint64_t offset;      // of the next point to offer
    int32_t claimed;      // points named so far
    int32_t failed_claim; // the point whose name could not be claimed, or -1
};

// Name and offer the points ahead of the dump that the writers may take:
// with `window` (the bytes of the stream from `window_from` to `window_to`
// that the dump holds decoded), only those whose bytes lie there.
static void offerAhead(Naming *g, const char *window, uint64_t window_from, uint64_t window_to)
{
    int32_t p;
    int32_t len;
    int32_t first;
    char stem[TIME_RECORD_SIZE + 1];
    char name[IMAGE_NAME_MAX];
    const char *bytes;

    if (!wantsOffers(g->ahead)) {
        return;
    }
    while (g->failed_claim < 0 && wantsPoint(g->ahead, &p)) {
        memcpy(&len, g->lengths + (size_t)p * sizeof(int32_t), sizeof(len));
        if (g->chunked) {
            if (window == NULL || g->offset < window_from ||
                g->offset + (uint64_t)len > window_to) {
                break;
            }
            bytes = window + (g->offset - window_from);
        } else {
            bytes = g->stream != NULL ? g->stream + g->offset : NULL;
        }
        stemOf(p, stem);
        if (strchr(stem, '/') != NULL) {
            offerPoint(g->ahead, p, NULL, g->offset, bytes, (uint32_t)len);
        } else if (claimQuietly(g->names, p, stem, name, &first, false) != 0) {
            g->failed_claim = p;
            break;
        } else {
            offerPoint(g->ahead, p, name, g->offset, bytes, (uint32_t)len);
        }
        g->claimed = p + 1;
        g->offset += (uint64_t)len;
    }
    offersDone(g->ahead);
}

// The name of point `i` (whose stem `stem` has no slash, whose image takes
// `len` bytes) at the dump's turn: claimed now (and, with writers ahead,
// kept from them as the dump's to write), or ahead (its line said now where
// it was renamed).  Returns 0, or DUMP_FAILED after the line of a claim
// that failed.
static int nameAtTurn(Naming *g, int32_t i, const char *stem, int32_t len, char *name)
{
    size_t low = 0;
    size_t high = g->names->count;
    size_t k;
    int iret;

    if (i >= g->claimed) {
        // (A claim that failed ahead is tried again here, and told; the
        // points after it are offered again.)
        g->failed_claim = -1;
        iret = claimName(g->names, i, stem, name);
        if (iret == 0 && g->ahead != NULL) {
            offerPoint(g->ahead, i, NULL, g->offset, NULL, (uint32_t)len);
        }
        g->claimed = i + 1;
        g->offset += (uint64_t)len;
        return iret;
    }
    writtenName(g->names, i, name);
    // The renamed points are in point order.
    while (low < high) {
        k = low + (high - low) / 2;
        if (g->names->renamed[k].point < i) {
            low = k + 1;
        } else {
            high = k;
        }
    }
    if (low < g->names->count && g->names->renamed[low].point == i) {
        tellRenamed(i, stem, name, g->names->renamed[low].first);
    }
    return 0;
}

// Write the `len` image bytes of one point to "filename": copied from the
// product from `idx` on (`in_product`), else from `bytes`.  A failure is
// told (tellCopyFailure), or kept in `copy` where it is quiet.  Returns 0 or
// DUMP_FAILED.
static int writeImage(const char *filename, bool in_product, uint64_t idx, const char *bytes,
                      int32_t len, CopyState *copy)
{
    int iret = 0;
    FILE *fp = fopen(filename, "w");

    copy->untold[0] = '\0';
    copy->untold_errno = 0;
    if (fp == NULL) {
        tellCopyFailure(copy, "[ERROR] fopen() failure.\n", errno);
        iret = DUMP_FAILED;
        goto exit_func;
    }
    // Unbuffered: the image goes to the file in one write, straight from
    // the stream, with no copy and no extra system calls.
    setvbuf(fp, NULL, _IONBF, 0);

    if (in_product) {
        if (len > 0 &&
            copyFromProduct(&g_fts.data_CAM, idx, (uint64_t)len, fileno(fp), copy) != 0) {
            iret = DUMP_FAILED;
            goto exit_func;
        }
    } else if (len > 0 && fwrite(bytes, (size_t)len, 1, fp) != 1) {
        tellCopyFailure(copy, "[ERROR] fwrite() failure.\n", errno);
        iret = DUMP_FAILED;
        goto exit_func;
    }

    if (fclose(fp) != 0) {
        fp = NULL;
        tellCopyFailure(copy, "[ERROR] fclose() failure.\n", errno);
        iret = DUMP_FAILED;
        goto exit_func;
    }
    fp = NULL;

exit_func:
    if (fp != NULL) {
        // Only after a failed write, which is the failure reported.
        fclose(fp);
    }
    return iret;
}

// Write point `i`'s image (writeImage) while writers may be ahead.  With
// them, the dump's own write is quiet: where it finds no room (a full
// disk or quota, which the files ahead may have filled), the writers are
// stopped, what they made after the point is removed and the point is
// written again, then every later one by the dump alone; any other failure
// is told as it is.  Returns 0 or DUMP_FAILED.
static int writeInTurn(Naming *g, int32_t i, const char *filename, bool in_product, uint64_t idx,
                       const char *bytes, int32_t len, CopyState *copy)
{
    int iret;

    copy->quiet = g->ahead != NULL;
    iret = writeImage(filename, in_product, idx, bytes, len, copy);
    copy->quiet = false;
    if (iret == 0 || g->ahead == NULL) {
        return iret;
    }
    if (copy->untold_errno != ENOSPC && copy->untold_errno != EDQUOT) {
        noteWriteError(copy->untold_errno);
        errorf("%s", copy->untold);
        return iret;
    }
    dropAhead(g->ahead, i);
    closeWriters(g->ahead);
    g->ahead = NULL;
    return writeImage(filename, in_product, idx, bytes, len, copy);
}

// Walk the points in order and write each image, byte for byte, to a file
// named after the point's time stem.  Images lie back to back in data_CAM,
// so each one starts where the previous one ended: in the loaded stream, in
// the product file when the reading stage left the stream there, or in the
// windows of decoded chunks of a stream left there in chunks (whose reader
// decodes ahead, and whose image file is only created once the image's
// bytes are all in).  The first file that cannot be named, opened, written
// or closed ends the stage, as does a product that changes meanwhile or a
// chunk that cannot be decoded; files written before it stay.  A product
// whose images would take more than the output limit (setOutputLimit) is
// refused before the first.
//
// Where the run may use more than one CPU, writers ahead of the dump
// (writers_ahead.h) write the images of the points after the one it is at;
// the lines, the checks and the outcome are the same, point by point.  A
// failure of the dump's own write for want of room may be theirs (the disk
// they filled): then the point is written again, as are all after it, one
// by one (writeInTurn).  Returns 0 or DUMP_FAILED.
int out_cam_data(const char *out_dir)
{
    int iret = 0;
    int32_t num_points = 0;
    int32_t iPoints = 0;
    int32_t len;
    uint64_t idx = 0;
    uint64_t need = 0;
    uint64_t window_from = 0;
    uint64_t window_to = 0;
    char time_data[TIME_RECORD_SIZE + 1];
    char shown[4 * TIME_RECORD_SIZE + 1];
    char name[IMAGE_NAME_MAX];
    NameTable names = {NULL, 0, NULL, 0, 0};
    char filename[4096];
    int n;
    CopyState copy = {KERNEL_COPY_RANGE, NULL, false, {0}, 0, false};
    ChunkReader *reader = NULL;
    WritersAhead *ahead = NULL;
    AheadResult taken;
    const char *image = NULL;
    const char *window = NULL;
    const char *lengths = (const char *)g_fts.fileSize_CAM.data;
    const char *stream = (const char *)g_fts.data_CAM.data;
    bool chunked = g_fts.data_CAM.chunked != NULL;
    bool in_product = g_fts.data_CAM.src_fd >= 0 && !chunked;
    Naming naming = {&names, NULL, lengths, in_product ? NULL : stream, chunked, 0, 0, -1};

    iret = checkCamRelations(&num_points, &need);
    if (iret == 0 && need > g_output_limit) {
        errorf("[ERROR] the images would take %" PRIu64 " bytes, more than the %" PRIu64
               " bytes one product may write here%s.\n",
               need, g_output_limit, g_output_limit_hint);
        iret = DUMP_FAILED;
    }
    if (iret == 0 && num_points > 0) {
        iret = initNames(&names, num_points);
    }
    if (iret != 0) {
        goto exit_func;
    }
    if (chunked) {
        if (need > 0 &&
            openChunkReader(&g_fts.data_CAM, need, CHUNK_WINDOW_MIN, -1, &reader) != 0) {
            iret = DUMP_FAILED;
            goto exit_func;
        }
    }
    if (num_points > 1 && (!chunked || reader != NULL)) {
        openWriters(out_dir, &g_fts.data_CAM, writersFor(num_points), num_points, &ahead);
        naming.ahead = ahead;
    }
    // Every thread the dump needs is started: a confined run starts no
    // more (where the seal cannot be had, the run goes on without it).
    sealThreads();

    for (iPoints = 0; iPoints < num_points; iPoints++) {
        stemOf(iPoints, time_data);
        progressf("iPoints : %" PRId32 "\n", iPoints);
        progressf("  %s\n", shownText(time_data, STDOUT_FILENO, shown, sizeof(shown)));

        memcpy(&len, lengths + (size_t)iPoints * sizeof(int32_t), sizeof(len));

        // A stem with a slash would leave the output directory, and a name
        // cut to fit the buffer could lose ".jpg" or meet another point's.
        if (strchr(time_data, '/') == NULL) {
            iret = nameAtTurn(&naming, iPoints, time_data, len, name);
            if (iret != 0) {
                goto exit_func;
            }
            n = snprintf(filename, sizeof(filename), "%s/%s.jpg", out_dir, name);
        } else {
            n = -1;
        }
        if (n < 0 || (size_t)n >= sizeof(filename)) {
            errorf("[ERROR] fopen() failure.\n");
            iret = DUMP_FAILED;
            goto exit_func;
        }
        // The image's bytes are all in before its file is made.
        if (chunked && len > 0 && chunkBytes(reader, idx, (uint64_t)len, &image) != 0) {
            iret = DUMP_FAILED;
            goto exit_func;
        }
        if (ahead != NULL) {
            if (chunked) {
                window = heldChunkBytes(reader, &window_from, &window_to);
            }
            offerAhead(&naming, window, window_from, window_to);
            taken = takePoint(ahead, iPoints);
            if (taken == AheadResult::Written) {
                // Written ahead, whole: checked as the dump checks its own.
                if ((in_product || chunked) && !productUnchanged(&g_fts.data_CAM)) {
                    errorf("[ERROR] the product changed while its images were being written.\n");
                    iret = DUMP_FAILED;
                    goto exit_func;
                }
                idx += (uint64_t)len;
                noteImageWritten((uint64_t)len);
                continue;
            }
            // The output directory is not where it was: the dump goes on
            // alone, as it would have, from this point.
            if (taken == AheadResult::FolderMoved) {
                dropAhead(ahead, iPoints);
                closeWriters(ahead);
                ahead = NULL;
                naming.ahead = NULL;
            }
        }
        // (A stream left in the product has no bytes in memory.)
        iret = writeInTurn(&naming, iPoints, filename, in_product, idx,
                           chunked ? image : (in_product ? NULL : stream + idx), len, &copy);
        ahead = naming.ahead;
        if (iret != 0) {
            goto exit_func;
        }
        idx += (uint64_t)len;

        // The bytes were decoded from the product ahead of the writing; it
        // must still be the one checked.
        if (chunked && !productUnchanged(&g_fts.data_CAM)) {
            errorf("[ERROR] the product changed while its images were being written.\n");
            iret = DUMP_FAILED;
            goto exit_func;
        }
        noteImageWritten((uint64_t)len);
    }

exit_func:
    // What the writers made for the points after a failure goes.
    if (iret != 0) {
        dropAhead(ahead, iPoints);
    }
    closeWriters(ahead);
    ahead = NULL;
    closeChunkReader(reader);
    reader = NULL;
    if (productStatusChanged()) {
        errorf("[WARNING] the product's attributes changed during the run; its size and "
               "modification time did not.\n");
    }
    free(copy.bounce);
    copy.bounce = NULL;
    freeNames(&names);
    return iret;
}
