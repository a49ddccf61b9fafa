// Text from a product or a command line as a terminal may be shown it.
#include "shown_text.h"

#include "output.h"

#include <cstdio>
#include <cstring>

// The length of the UTF-8 sequence at `p` (of at most `left` bytes) that
// encodes a character a terminal shows, or 0 where the bytes there are not
// one: not valid UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut short)
// or a C1 control (U+0080 to U+009F, which terminals act on).
static size_t printableSequence(const unsigned char *p, size_t left)
{
    size_t len;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    size_t i;

    if (p[0] >= 0x20 && p[0] < 0x7f) {
        return 1;
    }
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        len = 2;
        if (p[0] == 0xc2) {
            low = 0xa0; // not C1 controls
        }
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        len = 3;
        low = p[0] == 0xe0 ? 0xa0 : 0x80;
        high = p[0] == 0xed ? 0x9f : 0xbf;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        len = 4;
        low = p[0] == 0xf0 ? 0x90 : 0x80;
        high = p[0] == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (len > left || p[1] < low || p[1] > high) {
        return 0;
    }
    for (i = 2; i < len; i++) {
        if (p[i] < 0x80 || p[i] > 0xbf) {
            return 0;
        }
    }
    return len;
}

// `text` as it may be shown on `fd`: where that is a terminal, each byte a
// terminal would act on rather than show (C0 controls, DEL, C1 controls,
// bytes that are not valid UTF-8) is written as \xHH, into `buf` (cut to
// fit, which 4 bytes per byte of text always do), which is returned; text
// for a pipe or a file is returned as it is, for scripts that parse it.
const char *shownText(const char *text, int fd, char *buf, size_t size)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t left = strlen(text);
    size_t at = 0;
    size_t len;

    if (!streamIsTerminal(fd) || size == 0) {
        return text;
    }
    while (left > 0) {
        len = printableSequence(p, left);
        if (len == 0) {
            if (at + 4 >= size) {
                break;
            }
            snprintf(buf + at, size - at, "\\x%02X", *p);
            at += 4;
            len = 1;
        } else {
            if (at + len >= size) {
                break;
            }
            memcpy(buf + at, p, len);
            at += len;
        }
        p += len;
        left -= len;
    }
    buf[at] = '\0';
    return buf;
}
