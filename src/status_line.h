// The lines of status.txt and of the record beside it: names quoted where
// they must be, written and read back (status_line.cpp).
#ifndef FTS_CAM_DUMP_STATUS_LINE_H
#define FTS_CAM_DUMP_STATUS_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

// Results of parsing a line.
enum {
    LINE_OK = 0,
    LINE_END = 1,        // no further line
    LINE_MALFORMED = -1, // the line is not of the file's format
};

// One line of status.txt or of its record (a product's name is a string of
// its own, owned by the reader).
struct StatusLine {
    int status;
    std::string name;
    bool has_record; // the record's fields below are set
    int64_t size;
    int64_t mtime_sec;
    int64_t mtime_nsec;
    uint64_t ino;
    std::string out_name;
};

std::string quoteName(const char *name, size_t len, bool always);
int parseQuoted(const char *text, size_t len, size_t *pos, std::string *out);
int parseStatusLine(const char *line, size_t len, StatusLine *out);
int parseRecordLine(const char *line, size_t len, StatusLine *out);
std::string formatStatusLine(int status, const char *name, size_t len);
std::string formatRecord(int status, int64_t size, int64_t mtime_sec, int64_t mtime_nsec,
                         uint64_t ino, const char *out, size_t out_len, const char *name,
                         size_t name_len);
std::string formatRecordText(const StatusLine &l);

#endif
