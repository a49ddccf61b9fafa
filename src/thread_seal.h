// Forbidding a confined run to start any further thread once it has
// started those it needs (thread_seal.cpp).
#ifndef FTS_CAM_DUMP_THREAD_SEAL_H
#define FTS_CAM_DUMP_THREAD_SEAL_H

void armThreadSeal();
int sealThreads();
bool threadsSealed();

#endif
