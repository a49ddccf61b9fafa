// The link between a run and its parent: what the parent takes out of the
// shared ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "fixture.h"
#include "run_link.h"

// The parent writes what the run put in the shared ring from its own count
// of what it took and one reading of the run's count, bounded by the ring:
// a run that wrote nonsense into the record cannot have anything but bytes
// of its own ring written.
TEST(Progress, ParentWritesOnlyTheRunsOwnRing)
{
    struct Case {
        const char *what;
        uint64_t len;   // the run's count
        uint64_t taken; // the parent's
        size_t from;    // what must come out: buf[from, to)
        size_t to;
    };
    const Case cases[] = {
        {"lines not yet taken", 120, 40, 40, 120},
        {"count beyond the ring", 4 << 20, 0, 0, PROGRESS_RING_SIZE},
        {"count behind what was taken", 10, 20, 0, 0},
    };
    for (const Case &c : cases) {
        RunLink link;
        ASSERT_EQ(openRunLink(&link), 0);
        for (size_t i = 0; i < PROGRESS_RING_SIZE; i++) {
            link.shared->buf[i] = (i + 1) % 64 == 0 ? '\n' : (char)('a' + i % 26);
        }
        link.shared->len.store(c.len);
        link.taken = c.taken;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(takeLines(&link, STDOUT_FILENO), ServeResult::Going) << c.what;
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(out == std::string(link.shared->buf + c.from, c.to - c.from))
            << c.what << ": " << out.size() << " bytes";
        closeRunLink(&link);
    }
}

// After a run ended by a signal, the parent removes the files its record
// names as made ahead of the point it was at: only regular files of the
// output directory itself, made since the run started.  A name the record
// gives for a file that was there before (a name a writer found taken,
// even one made just before the run started, within a tick of the coarse
// clock), a folder, a name that leads out and a point the run had reached
// are left as they are; a file the writer was only about to make goes
// where it was born after the start.
TEST(Progress, ParentRemovesOnlyWhatTheRunMadeAhead)
{
    fixture::TempDir tmp;
    const std::string out = tmp / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_TRUE(fixture::writeFile(out + "/before.jpg", "there before the run"));
    ASSERT_TRUE(fixture::writeFile(tmp / "outside.jpg", "beside the output directory"));
    ASSERT_EQ(mkdir((out + "/folder.jpg").c_str(), 0755), 0);
    // The file system stamps files by a coarse clock: a few of its ticks
    // apart, but for the file made just before the start.
    usleep(30000);
    ASSERT_TRUE(fixture::writeFile(out + "/just_before.jpg", "there just before the run"));
    RunLink link;
    ASSERT_EQ(openRunLink(&link), 0);
    clock_gettime(CLOCK_REALTIME, &link.started_exactly);
    clock_gettime(CLOCK_REALTIME_COARSE, &link.started);
    usleep(30000);
    for (const char *name : {"ahead.jpg", "making.jpg", "reached.jpg"}) {
        ASSERT_TRUE(fixture::writeFile(out + "/" + name, "made by the run"));
    }
    struct Entry {
        int32_t point;
        const char *name;
        bool made; // the writer's open succeeded, else it was about to open
        bool removed;
    };
    const Entry entries[] = {
        {7, "ahead.jpg", true, true},    {7, "making.jpg", false, true},
        {7, "before.jpg", false, false}, {7, "just_before.jpg", false, false},
        {8, "folder.jpg", false, false}, {9, "../outside.jpg", true, false},
        {3, "reached.jpg", true, false},
    };
    link.shared->ahead_at.store(4);
    int i = 0;
    for (const Entry &e : entries) {
        link.shared->ahead[i].point.store(e.point);
        link.shared->ahead[i].made.store(e.made ? 1 : 0);
        snprintf(link.shared->ahead[i].name, AHEAD_ENTRY_NAME, "%s", e.name);
        i++;
    }
    int dir_fd = open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    removeRunAhead(&link, dir_fd);
    close(dir_fd);
    for (const Entry &e : entries) {
        EXPECT_EQ(fixture::exists(out + "/" + e.name), !e.removed) << e.name;
    }
    EXPECT_EQ(fixture::readFile(out + "/before.jpg"), "there before the run");
    EXPECT_EQ(fixture::readFile(out + "/just_before.jpg"), "there just before the run");
    EXPECT_EQ(link.shared->ahead[0].point.load(), -1) << "the record is emptied";
    closeRunLink(&link);
}
