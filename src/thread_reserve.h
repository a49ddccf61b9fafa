// Threads started ahead of need and kept in reserve (thread_reserve.cpp):
// a confined worker starts the threads its run may need before it forbids
// any more, and its parts that run work on a thread of their own take one
// of those.
#ifndef FTS_CAM_DUMP_THREAD_RESERVE_H
#define FTS_CAM_DUMP_THREAD_RESERVE_H

#include <pthread.h>

// Most threads kept in reserve.
#define MAX_RESERVED_THREADS 16

// A thread started by startThread: one of the reserve (`reserved` its
// index), or one made for it (`reserved` -1, `thread` its id).
struct RunThread {
    int reserved;
    pthread_t thread;
};

int reserveThreads(int n);
int reservedThreads();
int startThread(RunThread *t, void *(*work)(void *), void *arg);
void joinThread(RunThread *t);
void releaseThreads();

#endif
