// The steps of decoding a chunk that the tool takes on itself, beside the
// inflation (libdeflate): the Fletcher-32 checksum as the HDF5 library
// writes it, and the undoing of the shuffle filter.
#include "chunk_decode.h"

#include <cstring>

// Fletcher-32 as the HDF5 library computes it over a chunk's stored bytes:
// big-endian 16-bit words (an odd last byte as the high half of one), sums
// folded before they can overflow.
uint32_t fletcher32(const unsigned char *data, size_t len)
{
    size_t words = len / 2;
    size_t run;
    uint32_t sum1 = 0;
    uint32_t sum2 = 0;

    while (words > 0) {
        run = words > 360 ? 360 : words;
        words -= run;
        do {
            sum1 += ((uint32_t)data[0] << 8) | (uint32_t)data[1];
            data += 2;
            sum2 += sum1;
        } while (--run > 0);
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (len % 2 != 0) {
        sum1 += (uint32_t)data[0] << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

// Whether the checksum stored after a chunk's `len` bytes (little-endian)
// is theirs: as computed, or with the bytes of each half swapped, as
// library releases before 1.6.3 wrote it on little-endian machines and the
// library still accepts.
bool checksumHolds(const unsigned char *data, size_t len)
{
    const unsigned char *p = data + len;
    uint32_t stored =
        (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    uint32_t sum = fletcher32(data, len);
    uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);

    return stored == sum || stored == swapped;
}

// Undo the shuffle of `nbytes` bytes of elements of `esize` bytes: the
// stored bytes hold every element's first byte, then every second byte,
// and so on; bytes past the last whole element stay where they are.
void unshuffle(const unsigned char *src, unsigned char *dst, size_t nbytes, size_t esize)
{
    size_t n = nbytes / esize;
    size_t i;
    size_t j;

    for (j = 0; j < esize; j++) {
        for (i = 0; i < n; i++) {
            dst[i * esize + j] = src[j * n + i];
        }
    }
    memcpy(dst + n * esize, src + n * esize, nbytes - n * esize);
}
