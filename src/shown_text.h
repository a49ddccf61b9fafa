// Text from a product or a command line, made safe to show on a terminal
// (shown_text.cpp).
#ifndef FTS_CAM_DUMP_SHOWN_TEXT_H
#define FTS_CAM_DUMP_SHOWN_TEXT_H

#include <cstddef>

const char *shownText(const char *text, int fd, char *buf, size_t size);

#endif
