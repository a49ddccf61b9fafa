// The link between a run and its parent: what the parent takes out of the
// shared ring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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
