// Small helpers of the process: buffers for datasets, the heap primed for
// the HDF5 library, and the CPUs the process may run on and its share of
// them (util.cpp).
#ifndef FTS_CAM_DUMP_UTIL_H
#define FTS_CAM_DUMP_UTIL_H

#include <cstddef>

// Defined in builds with the address sanitizer (GCC's or clang's, the fuzz
// targets among them), which change how buffers are taken and what the run
// may read.
#if defined(__SANITIZE_ADDRESS__)
#define FTS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FTS_ADDRESS_SANITIZER 1
#endif
#endif

void *allocBuffer(size_t size);
void releaseBuffer(void *buf, size_t size);
void primeHeap();
int usableCpus();
int cpuShare();
void setCpuShare(int cpus);
double monotonicSeconds();

#endif
