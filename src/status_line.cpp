// The lines of an archive run's status files (fts_cam_dump_all):
// OUT_ROOT/status.txt, one `<status> <product>` line per product sorted by
// name byte by byte; and the lines of OUT_ROOT/.fts_cam_dump_all/records
// (journal.cpp), which add the size, modification time and inode each
// product had when it was extracted and its output name, to tell a product
// that changed since.
//
// A name is written as it is, unless it holds a control byte (a newline,
// say) or begins with a double quote: then it is written in double quotes,
// with \\, \" and \n, \t, \r for themselves and other control bytes as
// three octal digits (\033).  The record always quotes its names.
#include "status_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Whether a name must be quoted to be read back as it was.
static bool needsQuotes(const char *name, size_t len)
{
    size_t i;

    if (len == 0 || name[0] == '"') {
        return true;
    }
    for (i = 0; i < len; i++) {
        if ((unsigned char)name[i] < 0x20 || name[i] == 0x7f) {
            return true;
        }
    }
    return false;
}

// The name as status.txt writes it: as it is, or quoted where it must be
// (or always, with `always`).
std::string quoteName(const char *name, size_t len, bool always)
{
    std::string out;
    char oct[5];
    size_t i;
    unsigned char c;

    if (!always && !needsQuotes(name, len)) {
        return std::string(name, len);
    }
    out.reserve(len + 2);
    out.push_back('"');
    for (i = 0; i < len; i++) {
        c = (unsigned char)name[i];
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back((char)c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(oct, sizeof(oct), "\\%03o", c);
            out += oct;
        } else {
            out.push_back((char)c);
        }
    }
    out.push_back('"');
    return out;
}

// Read a quoted name at text[*pos] (the opening quote) up to its closing
// quote, into *out, and move *pos past it.  Returns LINE_OK, or
// LINE_MALFORMED for an unknown escape, a NUL or an unclosed quote.
int parseQuoted(const char *text, size_t len, size_t *pos, std::string *out)
{
    int iret = LINE_MALFORMED;
    size_t i = *pos;
    unsigned v;
    char c;

    out->clear();
    if (i >= len || text[i] != '"') {
        goto exit_func;
    }
    for (i++; i < len; i++) {
        c = text[i];
        if (c == '"') {
            *pos = i + 1;
            iret = LINE_OK;
            goto exit_func;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i >= len) {
            goto exit_func;
        }
        c = text[i];
        if (c == '\\' || c == '"') {
            out->push_back(c);
        } else if (c == 'n') {
            out->push_back('\n');
        } else if (c == 't') {
            out->push_back('\t');
        } else if (c == 'r') {
            out->push_back('\r');
        } else if (c >= '0' && c <= '3' && i + 2 < len && text[i + 1] >= '0' &&
                   text[i + 1] <= '7' && text[i + 2] >= '0' && text[i + 2] <= '7') {
            v = (unsigned)(c - '0') * 64 + (unsigned)(text[i + 1] - '0') * 8 +
                (unsigned)(text[i + 2] - '0');
            if (v == 0) {
                goto exit_func;
            }
            out->push_back((char)v);
            i += 2;
        } else {
            goto exit_func;
        }
    }

exit_func:
    return iret;
}

// Read a decimal number no greater than `max`, and of no more digits than
// `max` has, at text[*pos], then the character `sep`, moving *pos past
// them.  The bound is checked before each step, so no value read can
// overflow.  Returns LINE_OK or LINE_MALFORMED.
static int parseUnsigned(const char *text, size_t len, size_t *pos, uint64_t max, uint64_t *value,
                         char sep)
{
    size_t i = *pos;
    size_t start = i;
    size_t digits = 1;
    uint64_t v = 0;
    uint64_t d;

    for (uint64_t m = max; m >= 10; m /= 10) {
        digits++;
    }
    while (i < len && text[i] >= '0' && text[i] <= '9' && i - start < digits) {
        d = (uint64_t)(text[i] - '0');
        if (v > (max - d) / 10) {
            return LINE_MALFORMED;
        }
        v = v * 10 + d;
        i++;
    }
    if (i == start || i >= len || text[i] != sep) {
        return LINE_MALFORMED;
    }
    *value = v;
    *pos = i + 1;
    return LINE_OK;
}

// As parseUnsigned, for a signed 64-bit number: a leading '-' is taken
// where `negative` allows it (a modification time before 1970).
static int parseNumber(const char *text, size_t len, size_t *pos, int64_t *value, char sep,
                       bool negative = false)
{
    size_t i = *pos;
    uint64_t v;
    bool minus = negative && i < len && text[i] == '-';

    if (minus) {
        i++;
    }
    if (parseUnsigned(text, len, &i, INT64_MAX, &v, sep) != LINE_OK) {
        return LINE_MALFORMED;
    }
    *value = minus ? -(int64_t)v : (int64_t)v;
    *pos = i;
    return LINE_OK;
}

// Parse one line of status.txt (`len` bytes, without its newline): the
// status (0 to 255), one space, the name (quoted or not).  Returns LINE_OK
// or LINE_MALFORMED.
int parseStatusLine(const char *line, size_t len, StatusLine *out)
{
    int iret = LINE_MALFORMED;
    size_t pos = 0;
    int64_t status;

    out->has_record = false;
    if (parseNumber(line, len, &pos, &status, ' ') != LINE_OK || status > 255 || pos >= len) {
        goto exit_func;
    }
    out->status = (int)status;
    if (line[pos] == '"') {
        if (parseQuoted(line, len, &pos, &out->name) != LINE_OK || pos != len) {
            goto exit_func;
        }
    } else {
        if (memchr(line + pos, '\0', len - pos) != NULL) {
            goto exit_func;
        }
        out->name.assign(line + pos, len - pos);
    }
    iret = out->name.empty() ? LINE_MALFORMED : LINE_OK;

exit_func:
    return iret;
}

// Parse one line of the record: `<status> <size> <mtime seconds>.<nine
// digits of nanoseconds> <inode> "<output name>" "<name>"`.  Returns
// LINE_OK or LINE_MALFORMED.
int parseRecordLine(const char *line, size_t len, StatusLine *out)
{
    int iret = LINE_MALFORMED;
    size_t pos = 0;
    int64_t status;

    if (parseNumber(line, len, &pos, &status, ' ') != LINE_OK || status > 255 ||
        parseNumber(line, len, &pos, &out->size, ' ') != LINE_OK ||
        parseNumber(line, len, &pos, &out->mtime_sec, '.', true) != LINE_OK ||
        parseNumber(line, len, &pos, &out->mtime_nsec, ' ') != LINE_OK ||
        out->mtime_nsec > 999999999 ||
        parseUnsigned(line, len, &pos, UINT64_MAX, &out->ino, ' ') != LINE_OK ||
        parseQuoted(line, len, &pos, &out->out_name) != LINE_OK || pos >= len ||
        line[pos++] != ' ' || parseQuoted(line, len, &pos, &out->name) != LINE_OK || pos != len ||
        out->name.empty()) {
        goto exit_func;
    }
    out->status = (int)status;
    out->has_record = true;
    iret = LINE_OK;

exit_func:
    return iret;
}

// The status.txt line of a product, newline included.
std::string formatStatusLine(int status, const char *name, size_t len)
{
    return std::to_string(status) + " " + quoteName(name, len, false) + "\n";
}

// A line of the record, newline included.
std::string formatRecord(int status, int64_t size, int64_t mtime_sec, int64_t mtime_nsec,
                         uint64_t ino, const char *out, size_t out_len, const char *name,
                         size_t name_len)
{
    char head[128];

    snprintf(head, sizeof(head), "%d %" PRId64 " %" PRId64 ".%09" PRId64 " %" PRIu64 " ", status,
             size, mtime_sec, mtime_nsec, ino);
    return head + quoteName(out, out_len, true) + " " + quoteName(name, name_len, true) + "\n";
}

// A record line read back, written again as it was.
std::string formatRecordText(const StatusLine &l)
{
    return formatRecord(l.status, l.size, l.mtime_sec, l.mtime_nsec, l.ino, l.out_name.data(),
                        l.out_name.size(), l.name.data(), l.name.size());
}
