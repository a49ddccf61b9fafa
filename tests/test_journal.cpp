// The record of an output root: its lines cut at any length, appended by
// runs that follow each other, and the record of the earlier release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "archive_fixture.h"
#include "archive_list.h"
#include "archive_state.h"
#include "fixture.h"
#include "journal.h"
#include "status_line.h"

using archive_fixture::makeDirs;
using archive_fixture::writeCam;
using fixture::TempDir;

namespace {

// One run's hold on an output root, in this process: its state, its record
// and its list of one product `name` (an existing file, named as found in
// the folder `base`).
struct RecordHolder {
    ArchiveState st;
    Journal j;
    ProductList list;
    bool open = false;
    RecordHolder(const std::string &out, const std::string &name, size_t base, bool force = false)
    {
        struct stat sb;
        initProductList(&list);
        j.fd = j.lock_fd = -1;
        if (stat(name.c_str(), &sb) != 0 ||
            addProduct(&list, name.data(), name.size(), base, FROM_FOLDER, &sb) != ARCH_OK ||
            openArchiveState(out.c_str(), &st) != ARCH_OK) {
            return;
        }
        open = openJournal(&st, &list, force, &j) == ARCH_OK;
    }
    ~RecordHolder()
    {
        closeJournal(&j);
        if (open) {
            closeArchiveState(&st);
        }
        releaseProductList(&list);
    }
    ArchProduct *product()
    {
        return productAt(&list, 0);
    }
    // Append the record line of the product ended with `status`.
    int append(int status)
    {
        product()->status = (int16_t)status;
        int ret = lockJournal(&j, true);
        if (ret == 0) {
            ret = appendLine(&j, &st, formatRecordLine(product(), productName(&list, product())));
            unlockJournal(&j);
        }
        return ret;
    }
    int readNew()
    {
        int ret = lockJournal(&j, false);
        if (ret == 0) {
            ret = readNewLines(&j, &st, &list);
            unlockJournal(&j);
        }
        return ret;
    }
};

} // namespace

// The record cut at every length (the command killed in the middle of a
// write): the product counts as extracted only when its 0 line is whole,
// and what the next run writes holds no part of a cut line.
TEST(ArchiveUnits, ARecordCutAtAnyLengthNeverCountsAProductDone)
{
    TempDir tmp;
    const std::string out = tmp / "out";
    const std::string name = tmp / "p_VORNEDFTS.h5";
    const std::string records = out + "/" STATE_DIR "/records";
    ASSERT_TRUE(writeCam(name, 1, 1) && makeDirs(out + "/p_VORNEDFTS"));
    std::string whole;
    {
        RecordHolder h(out, name, tmp.path().size() + 1);
        ASSERT_TRUE(h.open);
        ASSERT_EQ(h.append(40), 0);
        ASSERT_EQ(h.append(0), 0);
        whole = fixture::readFile(records);
    }
    ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 3) << whole;
    ASSERT_EQ(whole.rfind(JOURNAL_VERSION_LINE "\n", 0), 0u);
    const size_t zero_line = whole.rfind('\n', whole.size() - 2) + 1;
    for (size_t len = 0; len <= whole.size(); len++) {
        ASSERT_TRUE(fixture::writeFile(records, whole.substr(0, len)));
        RecordHolder h(out, name, tmp.path().size() + 1);
        ASSERT_TRUE(h.open) << len;
        EXPECT_EQ(h.product()->state, len == whole.size() ? PRODUCT_SKIPPED : PRODUCT_PENDING)
            << len;
        EXPECT_EQ(h.product()->recorded, len == whole.size() ? RECORDED_DONE : RECORDED_NONE)
            << len;
        // The record is written anew from its whole lines: the last one
        // of the product, and nothing of a cut one.
        const size_t head = strlen(JOURNAL_VERSION_LINE) + 1;
        std::string expect = JOURNAL_VERSION_LINE "\n";
        if (len == whole.size()) {
            expect += whole.substr(zero_line);
        } else if (len >= zero_line) {
            expect += whole.substr(head, zero_line - head);
        }
        EXPECT_EQ(fixture::readFile(records), expect) << len;
    }
}

// A line left half written at the end of the record (a run killed in the
// middle of its write) is cut off by the next append, which so stays a
// line of its own.
TEST(ArchiveUnits, AnAppendCutsOffALineLeftHalfWritten)
{
    TempDir tmp;
    const std::string out = tmp / "out";
    const std::string name = tmp / "p_VORNEDFTS.h5";
    const std::string records = out + "/" STATE_DIR "/records";
    ASSERT_TRUE(writeCam(name, 1, 1));
    RecordHolder h(out, name, tmp.path().size() + 1);
    ASSERT_TRUE(h.open);
    const std::string before = fixture::readFile(records);
    for (const char *cut : {"0 12", "\"", "0 1 2.000000000 3 \"p_VORNEDFTS\" \"x"}) {
        ASSERT_TRUE(fixture::writeFile(records, before + cut));
        ASSERT_EQ(h.append(40), 0);
        EXPECT_EQ(fixture::readFile(records),
                  before + formatRecordLine(h.product(), productName(&h.list, h.product())))
            << cut;
    }
}

// Two runs on one output root each follow the lines the other appends,
// and each other's compactions (a record renamed over the one they hold):
// a product the other run extracted since is told apart from one extracted
// before the run began, which a compaction does not turn into news.
TEST(ArchiveUnits, TwoRunsFollowEachOthersRecord)
{
    TempDir tmp;
    const std::string out = tmp / "out";
    const std::string records = out + "/" STATE_DIR "/records";
    const std::string p = tmp / "p_VORNEDFTS.h5";
    const std::string q = tmp / "q_VORNEDFTS.h5";
    const size_t base = tmp.path().size() + 1;
    ASSERT_TRUE(writeCam(p, 1, 1) && writeCam(q, 1, 2) && makeDirs(out + "/p_VORNEDFTS"));
    {
        RecordHolder earlier(out, p, base);
        ASSERT_TRUE(earlier.open);
        ASSERT_EQ(earlier.append(0), 0);
    }
    RecordHolder a(out, p, base, true);
    RecordHolder b(out, q, base);
    RecordHolder c(out, q, base);
    ASSERT_TRUE(a.open && b.open && c.open);
    EXPECT_EQ(a.product()->recorded, RECORDED_DONE);
    EXPECT_EQ(c.product()->recorded, RECORDED_NONE);

    // b ends q: c reads it as done since it began.
    ASSERT_EQ(b.append(0), 0);
    ASSERT_EQ(c.readNew(), 0);
    EXPECT_EQ(c.product()->recorded, RECORDED_DONE_NOW);

    // b compacts the record: a and c read it again from the start, and
    // what they knew stays as it was.
    ASSERT_EQ(lockJournal(&b.j, true), 0);
    ASSERT_EQ(foldJournal(&b.j, &b.st, FOLD_STATUS | FOLD_RECORDS), 0);
    unlockJournal(&b.j);
    ASSERT_EQ(a.readNew(), 0);
    ASSERT_EQ(c.readNew(), 0);
    EXPECT_EQ(a.product()->recorded, RECORDED_DONE);
    EXPECT_EQ(c.product()->recorded, RECORDED_DONE_NOW);

    // a appends to the record b renamed in, not to the one it held.
    ASSERT_EQ(a.append(40), 0);
    ASSERT_EQ(c.append(40), 0);
    auto line = [](RecordHolder &h, int status) {
        h.product()->status = (int16_t)status;
        return formatRecordLine(h.product(), productName(&h.list, h.product()));
    };
    EXPECT_EQ(fixture::readFile(records),
              JOURNAL_VERSION_LINE "\n" + line(a, 0) + line(c, 0) + line(a, 40) + line(c, 40));
    ASSERT_EQ(b.readNew(), 0);
    EXPECT_EQ(b.product()->recorded, RECORDED_NONE);
}

// A record of the earlier release (no version line), which replaced
// status.txt and then the record at the end of each run: its 0 counts only
// where status.txt says 0 too (a run killed between the two left the
// record behind status.txt), and it is written anew with a version line.
TEST(ArchiveUnits, ARecordOfTheEarlierReleaseCountsWhereStatusAgrees)
{
    struct Case {
        std::string status_line; // status.txt's line for the product; empty: none
        bool done;
    };
    const Case cases[] = {
        {"0", true},
        {"40", false}, // extracted again, failed, and killed before the record followed
        {"", false},   // status.txt lost
    };
    for (const Case &c : cases) {
        TempDir tmp;
        const std::string out = tmp / "out";
        const std::string name = tmp / "p_VORNEDFTS.h5";
        ASSERT_TRUE(writeCam(name, 1, 1) && makeDirs(out + "/" STATE_DIR) &&
                    makeDirs(out + "/p_VORNEDFTS"));
        std::string line;
        {
            RecordHolder h(out, name, tmp.path().size() + 1);
            ASSERT_TRUE(h.open);
            h.product()->status = 0;
            line = formatRecordLine(h.product(), name.c_str());
        }
        ASSERT_TRUE(fixture::writeFile(out + "/" STATE_DIR "/records", line));
        ASSERT_TRUE(fixture::writeFile(
            out + "/status.txt", c.status_line.empty() ? "" : c.status_line + " " + name + "\n"));
        RecordHolder h(out, name, tmp.path().size() + 1);
        ASSERT_TRUE(h.open);
        EXPECT_EQ(h.product()->state, c.done ? PRODUCT_SKIPPED : PRODUCT_PENDING) << c.status_line;
        EXPECT_EQ(fixture::readFile(out + "/" STATE_DIR "/records"),
                  JOURNAL_VERSION_LINE "\n" + (c.done ? line : "40" + line.substr(1)))
            << c.status_line;
        EXPECT_EQ(fixture::readFile(out + "/status.txt"), (c.done ? "0 " : "40 ") + name + "\n");
    }
}
