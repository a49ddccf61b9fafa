// The lines of status.txt and of the record, written and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive_list.h"
#include "journal.h"
#include "status_line.h"

// Pins both line formats in two directions: a name or product is formatted and must parse back
// unchanged, the exact text is fixed for a few inputs, and damaged lines must come back as
// LINE_MALFORMED.
TEST(ArchiveUnits, StatusLinesReadBackWhateverTheName)
{
    const std::string names[] = {
        "/data/a_VORNEDFTS.h5",
        "with space and 'quotes' \"inside\"",
        " leading and trailing ",
        "new\nline",
        "\"starts with a quote",
        "back\\slash",
        "tab\tcr\rbell\a del\x7f high\xc3\xa9",
    };
    for (const std::string &n : names) {
        std::string line = formatStatusLine(40, n.data(), n.size());
        ASSERT_EQ(line.back(), '\n');
        // The newline ends the entry, so one inside a name must be escaped or a single product
        // would read back as two lines.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        StatusLine s;
        // The parser is given the line without its final newline, hence size() - 1.
        ASSERT_EQ(parseStatusLine(line.data(), line.size() - 1, &s), LINE_OK) << line;
        EXPECT_EQ(s.status, 40);
        EXPECT_EQ(s.name, n);
    }
    // A space alone leaves the name bare, since the name runs to the end of the line. A newline or
    // a leading quote brings quoting, with other control bytes as three octal digits.
    EXPECT_EQ(formatStatusLine(0, "a b", 3), "0 a b\n");
    EXPECT_EQ(formatStatusLine(30, "a\nb", 3), "30 \"a\\nb\"\n");
    EXPECT_EQ(formatStatusLine(40, "\"q\x01", 3), "40 \"\\\"q\\001\"\n");

    // The status must fit 0 to 255 and is bounded in digits too: twenty digits are refused
    // although their value is 1. In the quoted cases a NUL, an unknown escape, a short octal or
    // text after the closing quote is refused, and a backslash before the last quote leaves the
    // name open.
    const char *const bad[] = {"",
                               "0",
                               "0 ",
                               "x name",
                               "-1 a",
                               "256 a",
                               "0 \"open",
                               "0 \"a\" b",
                               "0 \"\\q\"",
                               "0 \"\\000\"",
                               "0 \"\\0\"",
                               "0 \"\\\"",
                               "1x a",
                               "00000000000000000001 a",
                               "9999999999999999999 a"};
    for (const char *b : bad) {
        StatusLine s;
        EXPECT_EQ(parseStatusLine(b, strlen(b), &s), LINE_MALFORMED) << b;
    }

    ArchProduct p;
    memset(&p, 0, sizeof(p));
    const std::string name = "dir/a\nb.h5";
    p.name_len = (uint32_t)name.size();
    // The output name is a slice of the full name: 3 bytes from offset 4 of "dir/a\nb.h5" give
    // "a\nb".
    p.out_start = 4;
    p.out_len = 3;
    p.status = 30;
    p.size = 1234;
    p.mtime_sec = 1700000000;
    p.mtime_nsec = 5;
    p.ino = 99;
    std::string rec = formatRecordLine(&p, name.c_str());
    // Nanoseconds are padded to nine digits, so 5 cannot be mistaken for half a second.
    EXPECT_EQ(rec, "30 1234 1700000000.000000005 99 \"a\\nb\" \"dir/a\\nb.h5\"\n");
    StatusLine s;
    ASSERT_EQ(parseRecordLine(rec.data(), rec.size() - 1, &s), LINE_OK);
    EXPECT_EQ(s.status, 30);
    EXPECT_EQ(s.size, 1234);
    EXPECT_EQ(s.mtime_sec, 1700000000);
    EXPECT_EQ(s.mtime_nsec, 5);
    EXPECT_EQ(s.ino, 99u);
    EXPECT_EQ(s.out_name, "a\nb");
    EXPECT_EQ(s.name, name);
    // A time before 1970 and the largest inode read back as written.
    p.mtime_sec = -315619200;
    p.ino = UINT64_MAX;
    rec = formatRecordLine(&p, name.c_str());
    // The minus belongs to the seconds alone; the nanoseconds still count forward from them.
    EXPECT_EQ(rec,
              "30 1234 -315619200.000000005 18446744073709551615 \"a\\nb\" \"dir/a\\nb.h5\"\n");
    ASSERT_EQ(parseRecordLine(rec.data(), rec.size() - 1, &s), LINE_OK);
    EXPECT_EQ(s.mtime_sec, -315619200);
    EXPECT_EQ(s.mtime_nsec, 5);
    EXPECT_EQ(s.ino, UINT64_MAX);
    // Numbers past what their fields hold are refused, not wrapped.
    const char *const bad_records[] = {"0 1 2 3 \"a\" \"b\"",
                                       "0 1 2.3 4 a b",
                                       "0 1 2.3 4 \"a\"",
                                       "0 1 2.3 4 \"a\" \"b\" ",
                                       "0 -1 2.3 4 \"a\" \"b\"",
                                       "0 9999999999999999999 2.3 4 \"a\" \"b\"",
                                       "0 1 9223372036854775808.3 4 \"a\" \"b\"",
                                       "0 1 2.1000000000 4 \"a\" \"b\"",
                                       "0 1 2.3 18446744073709551616 \"a\" \"b\""};
    // Unlike in a status line, bare names are refused here. Ten fraction digits make 1000000000
    // nanoseconds, a whole second, and the last inode is UINT64_MAX + 1.
    for (const char *b : bad_records) {
        EXPECT_EQ(parseRecordLine(b, strlen(b), &s), LINE_MALFORMED) << b;
    }
}
