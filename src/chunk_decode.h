// The steps of decoding a chunk's stored bytes that the tool takes on
// itself: the Fletcher-32 checksum and the shuffle (chunk_decode.cpp).
#ifndef FTS_CAM_DUMP_CHUNK_DECODE_H
#define FTS_CAM_DUMP_CHUNK_DECODE_H

#include <cstddef>
#include <cstdint>

uint32_t fletcher32(const unsigned char *data, size_t len);
bool checksumHolds(const unsigned char *data, size_t len);
void unshuffle(const unsigned char *src, unsigned char *dst, size_t nbytes, size_t esize);

#endif
