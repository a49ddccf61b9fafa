// Claims of an archive run on the products it extracts: their work folders
// (claims.cpp).
#ifndef FTS_CAM_DUMP_CLAIMS_H
#define FTS_CAM_DUMP_CLAIMS_H

#include <cstddef>
#include <string>

#include "archive_state.h"

std::string workName(const char *out_name, size_t len);
int claimWork(const ArchiveState *st, const std::string &work);
void dropWork(const ArchiveState *st, const char *work);

#endif
