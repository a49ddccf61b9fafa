// The record of an output root of fts_cam_dump_all: what each product's
// last run left in place, kept so that what it says is true of the folder
// in place whatever ends a run (journal.cpp).
#ifndef FTS_CAM_DUMP_JOURNAL_H
#define FTS_CAM_DUMP_JOURNAL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive_list.h"
#include "archive_state.h"

// The first line of the record, naming its version.
#define JOURNAL_VERSION_LINE "fts_cam_dump_all records 2"

// What the record says of a product of the run (ArchProduct::recorded).
#define RECORDED_NONE 0     // no line, or its last line is not 0
#define RECORDED_ZERO 1     // its last line says 0, of another identity or output name
#define RECORDED_DONE 2     // 0 for the product as it is now, from before this run
#define RECORDED_DONE_NOW 3 // the same, recorded by another run since this one began

// The record as one run holds it: the file open for reading and appending
// (a compaction may rename a new one over it: `dev` and `ino` tell which
// one is open), the lock every change of it is made under, how far its
// lines have been read and applied to the run's products, and whether lines
// were appended since the file was last made durable.
struct Journal {
    int fd;
    int lock_fd;
    dev_t dev;
    ino_t ino;
    uint64_t cursor;
    bool reread; // the file open is a new one: its lines are read again from the start
    bool unsynced;
};

// What foldJournal writes.
#define FOLD_STATUS 1u  // status.txt
#define FOLD_RECORDS 2u // the record itself, compacted

// Products of a run that the record holds, extracted with 0, under
// another product name or output name (the same file: inode, size and
// modification time), each with the earlier names; of those to be
// extracted again, the first EARLIER_TOLD are told one by one, the rest
// counted.
#define EARLIER_TOLD 20

struct EarlierName {
    size_t product;
    std::string name;
    std::string out_name;
};

struct EarlierNames {
    std::vector<EarlierName> found;
};

std::string formatRecordLine(const ArchProduct *p, const char *name);
int openJournal(const ArchiveState *st, ProductList *list, bool force, Journal *j,
                EarlierNames *earlier = NULL);
int peekJournal(const ArchiveState *st, ProductList *list, EarlierNames *earlier);
void tellEarlierNames(const ProductList *list, const char *out_root, const EarlierNames *earlier);
void closeJournal(Journal *j);
int lockJournal(Journal *j, bool exclusive);
void unlockJournal(Journal *j);
int readNewLines(Journal *j, const ArchiveState *st, ProductList *list);
int appendLine(Journal *j, const ArchiveState *st, const std::string &line);
int syncJournal(Journal *j);
int foldJournal(Journal *j, const ArchiveState *st, unsigned what);

#endif
