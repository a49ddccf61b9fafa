// Putting the output of a product's run in place of the earlier one
// (place_output.cpp).
#ifndef FTS_CAM_DUMP_PLACE_OUTPUT_H
#define FTS_CAM_DUMP_PLACE_OUTPUT_H

#include <string>

#include "archive_state.h"

int putInPlace(const ArchiveState *st, std::string *parent, const char *work,
               const std::string &out, std::string *old, const char **what);

#endif
