// Writers ahead of the dump.  Nearly all of a dump's time is the kernel
// creating image files and filling them, which one thread does one file at
// a time; a folder takes new files from several threads at once far faster.
// So while the dump (out_fts_point.cpp) goes through the points in order,
// printing their lines and checking the product, threads of these write the
// images of the points just ahead of it, each into a file that did not
// exist (O_EXCL): a name already there is left for the dump to overwrite in
// its turn, as it would have.  The dump offers each point ahead of it (its
// name, where its bytes lie), and at each point takes what became of it:
// written whole, or left to it (not taken yet, or a writer failed and
// removed what it made; the dump then writes it itself, and meets and tells
// whatever failure there is, in order).  Where the dump fails at a point,
// the files the writers made for points after it are removed, so that the
// folder holds what writing the images one by one would have left.  Each
// file is named in the run record before it is made (run_link.h), so that
// where a signal ends the run, whatever it is, the supervising parent
// removes those of points after the dump's; only where the parent is
// ended outright too (SIGKILL of the whole) do they stay.
//
// The images are copied from the product file, from the stream held in
// memory, or from the window of decoded chunks the dump holds (a point is
// only offered once its bytes are there, and stay there until the dump
// has taken it).
#include "writers_ahead.h"

#include "product_copy.h"
#include "run_link.h"
#include "util.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Most writers of one dump, the dump's own thread among them.
#define MAX_WRITERS 16

// Points offered ahead of the dump, per writer.
#define AHEAD_PER_WRITER 8

// Each point offered has its entry in the run record (run_link.h).
static_assert(MAX_WRITERS * AHEAD_PER_WRITER <= AHEAD_ENTRIES,
              "the run record names every file a ring's writers may make");

// Longest image file name, ".jpg" and its NUL included (a name the dump
// gives and that is longer is left to it).
#define AHEAD_NAME_MAX AHEAD_ENTRY_NAME

// Stack of a writer: a path and the copy's few words.
#define WRITER_STACK (256 * 1024)

namespace {

// What became of a point offered (Slot::state).
const int SLOT_FREE = 0;    // nothing offered there
const int SLOT_OFFERED = 1; // a writer may take it
const int SLOT_TAKEN = 2;   // a writer is writing it
const int SLOT_WRITTEN = 3; // a writer wrote it, into a file it made
const int SLOT_LEFT = 4;    // left to the dump (a writer failed, or it was offered as such)
const int SLOT_DUMPS = 5;   // the dump writes it

// A point offered: the file its image goes to ("<name>.jpg" in the output
// directory) and where its bytes lie (`bytes` in memory, else at `offset`
// of the stream in the product file).  A writer's own stores of the state
// are made without the lock.
struct alignas(64) Slot {
    std::atomic<int> state;
    std::atomic<int32_t> point;
    char file[AHEAD_NAME_MAX];
    uint64_t offset;
    const char *bytes;
    uint32_t len;
};

} // namespace

// The writers of one dump, and the points offered to them in a ring
// (point p in slot p % nslots), under `lock`: `offered` points are offered
// (0 to offered-1), the dump is at point `at`, and writers take the points
// after it in turn from `next`.  `idle` writers wait for offers (`work`),
// and the dump waits (`done`) where `dump_waits`; the dump writes points
// ahead too while a writer is still at its own (`help` is its copy's
// state).  The files are made in the output directory open at `dir_fd`
// (which follows it where it is moved), found as `dir` when the writers
// started.
struct WritersAhead {
    const char *out_dir;
    int dir_fd;
    struct stat dir;
    const Dataset *stream;
    int nthreads;
    pthread_t threads[MAX_WRITERS];
    Slot *slots;
    int32_t nslots;
    int32_t points;
    int32_t offered;
    std::atomic<int32_t> at;
    int32_t next;
    bool stop;
    int idle;
    bool dump_waits;
    double folder_seen; // when the output directory was last found in place (folderInPlace)
    bool last_written;  // the point the dump took last was written ahead
    CopyState help;
    pthread_mutex_t lock;
    pthread_cond_t work;
    pthread_cond_t done;
};

// Points a writer is to have at least: a thread costs some 30 us to start,
// the time of a few images.
#define POINTS_PER_WRITER 8

// The writers that one dump of `points` points (-1: not known yet, the
// most it may have) is to have: one per CPU of its share (cpuShare), as
// far as the points give each enough, at most MAX_WRITERS.
// FTS_CAM_DUMP_WRITERS, for the tests, sets the number whatever the CPUs
// and points (so that several writers run on one CPU, for a few points).
int writersFor(int32_t points)
{
    const char *forced = getenv("FTS_CAM_DUMP_WRITERS");
    int n = cpuShare();

    if (forced != NULL && forced[0] >= '1' && forced[0] <= '9') {
        n = atoi(forced);
    } else if (points >= 0 && n > points / POINTS_PER_WRITER + 1) {
        n = points / POINTS_PER_WRITER + 1;
    }
    if (n < 1) {
        n = 1;
    }
    return n > MAX_WRITERS ? MAX_WRITERS : n;
}

// How a writer ahead copies an image: quiet (the dump tells a failure in
// its turn), the product left for the dump to check as it takes the image.
static CopyState aheadCopy()
{
    CopyState copy = {KERNEL_COPY_RANGE, NULL, true, {0}, 0, true};

    return copy;
}

// Remove the file of slot `i`, which a writer made, and say so in the run
// record.
static void removeMade(WritersAhead *a, int32_t i)
{
    unlinkat(a->dir_fd, a->slots[i].file, 0);
    noteAheadGone((int)i);
}

// Write the image of slot `i` (whose offer `s` is) into a file of its own
// that does not exist yet, named in the run record, and leave the
// slot SLOT_WRITTEN where it is there, whole, else SLOT_LEFT with nothing
// of it left.
static void writeAhead(WritersAhead *a, int32_t i, const Slot *s, CopyState *copy)
{
    Slot *slot = &a->slots[i];
    int fd;
    bool good = true;
    uint64_t done = 0;
    ssize_t n;

    // Named in the run record before it is made, so that the parent finds
    // it whenever the run is ended outright (and, should it be there from
    // before, knows it by its birth: removeRunAhead).  A name already there
    // is the dump's to overwrite in its turn.
    noteAheadMaking((int)i, s->point.load(), s->file);
    fd = openat(a->dir_fd, s->file, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        noteAheadGone((int)i);
        slot->state.store(SLOT_LEFT);
        return;
    }
    noteAheadMade((int)i);
    if (s->bytes == NULL) {
        good = s->len == 0 || copyFromProduct(a->stream, s->offset, s->len, fd, copy) == 0;
    } else {
        while (good && done < s->len) {
            n = write(fd, s->bytes + done, s->len - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            good = n > 0;
            done += n > 0 ? (uint64_t)n : 0;
        }
    }
    if (close(fd) != 0) {
        good = false;
    }
    if (!good) {
        removeMade(a, i);
    }
    slot->state.store(good ? SLOT_WRITTEN : SLOT_LEFT);
}

// Under the lock: take the next point offered after the dump's that no
// one has taken, as slot *i, its offer copied into *taken.  Returns whether
// there was one.
static bool takeNext(WritersAhead *a, int32_t *i, Slot *taken)
{
    Slot *s;

    if (a->next <= a->at.load()) {
        a->next = a->at.load() + 1;
    }
    while (a->next < a->offered) {
        *i = a->next % a->nslots;
        s = &a->slots[*i];
        a->next++;
        if (s->state.load() != SLOT_OFFERED) {
            continue;
        }
        s->state.store(SLOT_TAKEN);
        memcpy(taken->file, s->file, sizeof(taken->file));
        taken->point.store(s->point.load());
        taken->offset = s->offset;
        taken->bytes = s->bytes;
        taken->len = s->len;
        return true;
    }
    return false;
}

// A writer: take the points after the dump's in turn, each offered and not
// taken yet, and write their images, until told to stop.
static void *writeAheadLoop(void *arg)
{
    WritersAhead *a = (WritersAhead *)arg;
    CopyState copy = aheadCopy();
    Slot taken;
    int32_t i;

    pthread_mutex_lock(&a->lock);
    while (!a->stop) {
        if (takeNext(a, &i, &taken)) {
            pthread_mutex_unlock(&a->lock);
            writeAhead(a, i, &taken, &copy);
            pthread_mutex_lock(&a->lock);
            if (a->dump_waits) {
                pthread_cond_broadcast(&a->done);
            }
            continue;
        }
        a->idle++;
        pthread_cond_wait(&a->work, &a->lock);
        a->idle--;
    }
    pthread_mutex_unlock(&a->lock);
    free(copy.bounce);
    return NULL;
}

// Release what openWriters set up (no writer running).
static void freeWriters(WritersAhead *a)
{
    if (a->dir_fd >= 0) {
        close(a->dir_fd);
    }
    pthread_cond_destroy(&a->work);
    pthread_cond_destroy(&a->done);
    pthread_mutex_destroy(&a->lock);
    free(a->help.bounce);
    delete[] a->slots;
    delete a;
}

// Start `writers` - 1 writers ahead of a dump of `points` points into
// `out_dir` (the dump's own thread is the first writer), for images in
// `stream`.  The writers take no signal: the dump's thread does.  Where fewer than two
// writers are asked for, or none can be started, *ahead is null and the
// dump writes every image itself.
void openWriters(const char *out_dir, const Dataset *stream, int writers, int32_t points,
                 WritersAhead **ahead)
{
    WritersAhead *a = NULL;
    pthread_attr_t attr;
    sigset_t all;
    sigset_t old;
    int i;

    *ahead = NULL;
    if (writers < 2 || points < 2) {
        return;
    }
    a = new (std::nothrow) WritersAhead();
    if (a == NULL) {
        return;
    }
    if (writers > MAX_WRITERS) {
        writers = MAX_WRITERS;
    }
    a->nslots = (int32_t)(writers * AHEAD_PER_WRITER);
    a->slots = new (std::nothrow) Slot[(size_t)a->nslots]();
    if (a->slots == NULL) {
        delete a;
        return;
    }
    pthread_mutex_init(&a->lock, NULL);
    pthread_cond_init(&a->work, NULL);
    pthread_cond_init(&a->done, NULL);
    a->help = aheadCopy();
    // A path only: no right to read the directory is needed.
    a->dir_fd = open(out_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a->dir_fd < 0 || fstat(a->dir_fd, &a->dir) != 0) {
        freeWriters(a);
        return;
    }
    a->out_dir = out_dir;
    a->stream = stream;
    a->points = points;
    a->at.store(-1);

    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, WRITER_STACK);
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (i = 0; i < writers - 1; i++) {
        if (pthread_create(&a->threads[i], &attr, writeAheadLoop, a) != 0) {
            break;
        }
        a->nthreads++;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    if (a->nthreads == 0) {
        freeWriters(a);
        return;
    }
    *ahead = a;
}

// Whether the dump is to offer points now: where half the ring ahead of it
// is free, so that writers are woken for many at a time.
bool wantsOffers(const WritersAhead *a)
{
    return a->offered < a->points && a->at.load() + a->nslots + 1 - a->offered >= a->nslots / 2;
}

// Whether the dump may offer another point: the next one, into *next, if
// there is one and it lies within the ring ahead of the dump.
bool wantsPoint(const WritersAhead *a, int32_t *next)
{
    *next = a->offered;
    return a->offered < a->points && a->offered <= a->at.load() + a->nslots;
}

// The dump has offered what it could: wake the writers that wait for it.
void offersDone(WritersAhead *a)
{
    pthread_mutex_lock(&a->lock);
    if (a->idle > 0) {
        pthread_cond_broadcast(&a->work);
    }
    pthread_mutex_unlock(&a->lock);
}

// Offer point `point` (the next one, wantsPoint) to the writers: its image
// goes to "<name>.jpg", its `len` bytes are `bytes` (null: at `offset` of
// the stream in the product file); with a null `name`, it is the dump's to
// write.
void offerPoint(WritersAhead *a, int32_t point, const char *name, uint64_t offset,
                const char *bytes, uint32_t len)
{
    Slot *s = &a->slots[point % a->nslots];
    size_t len_name = 0;

    pthread_mutex_lock(&a->lock);
    s->point.store(point);
    s->offset = offset;
    s->bytes = bytes;
    s->len = len;
    if (name != NULL && (len_name = strlen(name)) + sizeof(".jpg") <= AHEAD_NAME_MAX) {
        memcpy(s->file, name, len_name);
        memcpy(s->file + len_name, ".jpg", sizeof(".jpg"));
        s->state.store(SLOT_OFFERED);
    } else {
        s->file[0] = '\0';
        s->state.store(SLOT_LEFT);
    }
    a->offered = point + 1;
    pthread_mutex_unlock(&a->lock);
}

// How long a finding that the output directory is in place holds for the
// points written ahead that the dump takes one after another: one that was
// moved meanwhile leaves what a run one by one leaves where it was moved
// that much later.  (Looking its path up for every image is a tenth of the
// run.)
#define FOLDER_SEEN_FOR 0.001

// Whether the output directory is still where the writers found it (not
// moved, removed or replaced since), for a point written ahead; `after_own`:
// the dump wrote or waited for the point before, which it looks up again
// after whatever time that took.
static bool folderInPlace(WritersAhead *a, bool after_own)
{
    struct stat st;
    double now = monotonicSeconds();

    if (!after_own && now - a->folder_seen < FOLDER_SEEN_FOR) {
        return true;
    }
    if (stat(a->out_dir, &st) != 0 || st.st_dev != a->dir.st_dev || st.st_ino != a->dir.st_ino) {
        return false;
    }
    a->folder_seen = now;
    return true;
}

// The dump is at point `point`: what became of it.  While a writer is still
// writing it, the dump writes points further ahead itself, or else waits.
// From then on no writer takes it or any point before it.  A
// file written ahead into an output directory that is no longer in its
// place is removed (the dump would not have written there): FolderMoved.
AheadResult takePoint(WritersAhead *a, int32_t point)
{
    int32_t i = point % a->nslots;
    Slot *s = &a->slots[i];
    AheadResult iret = AheadResult::Yours;
    Slot taken;
    int32_t j;
    bool waited = false;

    pthread_mutex_lock(&a->lock);
    a->at.store(point);
    noteRunAt(point);
    if (point < a->offered && s->point.load() == point) {
        if (s->state.load() == SLOT_OFFERED) {
            s->state.store(SLOT_DUMPS);
        }
        while (s->state.load() == SLOT_TAKEN) {
            if (takeNext(a, &j, &taken)) {
                pthread_mutex_unlock(&a->lock);
                writeAhead(a, j, &taken, &a->help);
                pthread_mutex_lock(&a->lock);
                continue;
            }
            a->dump_waits = true;
            pthread_cond_wait(&a->done, &a->lock);
            a->dump_waits = false;
            waited = true;
        }
        if (s->state.load() == SLOT_WRITTEN) {
            iret = AheadResult::Written;
            if (!folderInPlace(a, waited || !a->last_written)) {
                removeMade(a, i);
                iret = AheadResult::FolderMoved;
            }
        }
        s->state.store(SLOT_FREE);
    }
    a->last_written = iret == AheadResult::Written;
    pthread_mutex_unlock(&a->lock);
    return iret;
}

// Stop the writers and wait for them to end.
static void stopWriters(WritersAhead *a)
{
    int i;

    pthread_mutex_lock(&a->lock);
    a->stop = true;
    pthread_cond_broadcast(&a->work);
    pthread_mutex_unlock(&a->lock);
    for (i = 0; i < a->nthreads; i++) {
        pthread_join(a->threads[i], NULL);
    }
    a->nthreads = 0;
}

// The dump failed at point `after`, or writes on without writers from
// there: stop the writers, and remove every file they made for the points
// after it.
void dropAhead(WritersAhead *a, int32_t after)
{
    int32_t i;

    if (a == NULL) {
        return;
    }
    stopWriters(a);
    for (i = 0; i < a->nslots; i++) {
        if (a->slots[i].state.load() == SLOT_WRITTEN && a->slots[i].point.load() > after) {
            removeMade(a, i);
        }
    }
    for (i = 0; i < a->nslots; i++) {
        a->slots[i].state.store(SLOT_FREE);
    }
}

// Stop the writers and release them (after dropAhead where the dump did
// not take every point).
void closeWriters(WritersAhead *a)
{
    if (a == NULL) {
        return;
    }
    stopWriters(a);
    freeWriters(a);
}
