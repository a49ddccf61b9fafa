// Threads kept in reserve.  Once a worker is confined it may start no
// thread at all (a taken-over worker could otherwise start them without
// bound, until the user's or the machine's process limit keeps every other
// program of the user from starting one).  So it starts, before that, as
// many threads as its run may use, which wait here; a part of the run that
// would start a thread takes one of them instead (startThread), and gives
// it back when its work is done (joinThread).  Where the reserve has none
// free, a thread is started as usual, which a process that may still
// start threads (a test, say) does.
#include "thread_reserve.h"

#include <cerrno>

namespace {

// States of a reserved thread.
const int IDLE = 0;     // waits for work
const int GIVEN = 1;    // has work to do
const int FINISHED = 2; // has done it; its taker has not joined it yet
const int LEAVE = 3;    // is to end

struct Reserved {
    pthread_t thread;
    void *(*work)(void *);
    void *arg;
    int state;
};

} // namespace

// The reserve, under g_lock: g_given wakes the threads that wait for work,
// g_done the takers that wait for them to finish.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_given = PTHREAD_COND_INITIALIZER;
static pthread_cond_t g_done = PTHREAD_COND_INITIALIZER;
static Reserved g_reserve[MAX_RESERVED_THREADS];
static int g_reserved = 0;

// A thread of the reserve: wait for work, do it, say so, and wait again,
// for the rest of the process's life.
static void *waitForWork(void *arg)
{
    Reserved *r = (Reserved *)arg;
    void *(*work)(void *);
    void *work_arg;

    pthread_mutex_lock(&g_lock);
    for (;;) {
        while (r->state != GIVEN && r->state != LEAVE) {
            pthread_cond_wait(&g_given, &g_lock);
        }
        if (r->state == LEAVE) {
            break;
        }
        work = r->work;
        work_arg = r->arg;
        pthread_mutex_unlock(&g_lock);
        work(work_arg);
        pthread_mutex_lock(&g_lock);
        r->state = FINISHED;
        pthread_cond_broadcast(&g_done);
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

// Start `n` threads (at most MAX_RESERVED_THREADS in all) that wait in
// reserve.  Returns how many the reserve holds now.
int reserveThreads(int n)
{
    int count;

    pthread_mutex_lock(&g_lock);
    while (n > 0 && g_reserved < MAX_RESERVED_THREADS) {
        Reserved *r = &g_reserve[g_reserved];
        r->state = IDLE;
        if (pthread_create(&r->thread, NULL, waitForWork, r) != 0) {
            break;
        }
        g_reserved++;
        n--;
    }
    count = g_reserved;
    pthread_mutex_unlock(&g_lock);
    return count;
}

// How many threads the reserve holds, busy or not.
int reservedThreads()
{
    int count;

    pthread_mutex_lock(&g_lock);
    count = g_reserved;
    pthread_mutex_unlock(&g_lock);
    return count;
}

// Run `work(arg)` on a thread of its own: a free one of the reserve, else
// one started for it.  Returns 0, or the error of pthread_create (EAGAIN
// where no thread may be started any more).
int startThread(RunThread *t, void *(*work)(void *), void *arg)
{
    int i;

    pthread_mutex_lock(&g_lock);
    for (i = 0; i < g_reserved; i++) {
        if (g_reserve[i].state == IDLE) {
            g_reserve[i].work = work;
            g_reserve[i].arg = arg;
            g_reserve[i].state = GIVEN;
            pthread_cond_broadcast(&g_given);
            pthread_mutex_unlock(&g_lock);
            t->reserved = i;
            return 0;
        }
    }
    pthread_mutex_unlock(&g_lock);
    t->reserved = -1;
    return pthread_create(&t->thread, NULL, work, arg);
}

// Wait until the work started by startThread is done; a thread of the
// reserve goes back to it.
void joinThread(RunThread *t)
{
    Reserved *r;

    if (t->reserved < 0) {
        pthread_join(t->thread, NULL);
        return;
    }
    r = &g_reserve[t->reserved];
    pthread_mutex_lock(&g_lock);
    while (r->state != FINISHED) {
        pthread_cond_wait(&g_done, &g_lock);
    }
    r->state = IDLE;
    pthread_mutex_unlock(&g_lock);
}

// End the threads of the reserve, once the run needs none: each idle one
// is told to end and joined (none is busy once every taker has joined
// its own), so that the process ends with nothing of theirs left behind.
void releaseThreads()
{
    int i;
    int n;

    pthread_mutex_lock(&g_lock);
    n = g_reserved;
    for (i = 0; i < n; i++) {
        if (g_reserve[i].state == IDLE) {
            g_reserve[i].state = LEAVE;
        }
    }
    pthread_cond_broadcast(&g_given);
    pthread_mutex_unlock(&g_lock);
    for (i = 0; i < n; i++) {
        if (g_reserve[i].state == LEAVE) {
            pthread_join(g_reserve[i].thread, NULL);
        }
    }
    pthread_mutex_lock(&g_lock);
    g_reserved = 0;
    pthread_mutex_unlock(&g_lock);
}
