// Writers ahead of the dump: threads that write the images of the points
// after the one the dump is at, each into a file of its own that did not
// exist, so that the kernel's work of creating and filling files goes on
// on every CPU the run may use (writers_ahead.cpp).
#ifndef FTS_CAM_DUMP_WRITERS_AHEAD_H
#define FTS_CAM_DUMP_WRITERS_AHEAD_H

#include <cstddef>
#include <cstdint>

#include "main.h"

// The writers ahead of one dump.
struct WritersAhead;

// What the dump finds at a point when it gets there (takePoint).
enum class AheadResult {
    Written,     // a writer wrote its image, whole, into a file it made
    Yours,       // the dump writes it: no writer did (or one failed, and left nothing)
    FolderMoved, // the dump writes it: the output directory moved since the writers wrote it
};

int writersFor(int32_t points);
void openWriters(const char *out_dir, const Dataset *stream, int writers, int32_t points,
                 WritersAhead **ahead);
bool wantsOffers(const WritersAhead *ahead);
bool wantsPoint(const WritersAhead *ahead, int32_t *next);
void offersDone(WritersAhead *ahead);
void offerPoint(WritersAhead *ahead, int32_t point, const char *name, uint64_t offset,
                const char *bytes, uint32_t len);
AheadResult takePoint(WritersAhead *ahead, int32_t point);
void dropAhead(WritersAhead *ahead, int32_t after);
void closeWriters(WritersAhead *ahead);

#endif
