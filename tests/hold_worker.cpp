// A library the tests preload into fts_cam_dump_all (LD_PRELOAD) to hold
// it at a chosen point for as long as a test needs:
// - $FTS_HOLD_LOG: one worker at the start of its run, the worker of the
//   product whose log (its standard output) is a path ending in that text.
//   With $FTS_HOLD_CLOSE_LINK set, the worker first closes its ends of the
//   link to the parent (every pipe it has), as a worker does when it ends,
//   while it lives on.  It acts in the worker's first call of sigprocmask
//   after leaving the terminal's session, before the worker is confined: a
//   worker is told by being a session leader, which neither the command
//   nor the tests are.  With $FTS_HOLD_UNBLOCKED set, it holds right after
//   that call instead, with the signal mask of the worker's run.
// - $FTS_HOLD_MOVE: the command, right after a work folder took the place
//   of the output folder of that name (renameat2 exchanging them).
// Once it holds, it writes its process id to $FTS_HOLD_DIR/held; it goes
// on once $FTS_HOLD_DIR/release exists (or after a minute).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool endsWith(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Say where this process holds, and wait to be released.
void waitHere()
{
    const char *dir = getenv("FTS_HOLD_DIR");

    if (dir == NULL) {
        return;
    }
    std::string held = std::string(dir) + "/held";
    std::string tmp = held + ".new";
    FILE *fp = fopen(tmp.c_str(), "w");
    if (fp != NULL) {
        fprintf(fp, "%d\n", (int)getpid());
        fclose(fp);
        rename(tmp.c_str(), held.c_str());
    }
    std::string release = std::string(dir) + "/release";
    for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; i++) {
        usleep(10000);
    }
}

// In a worker: hold it if it runs the product named.
void holdWorker()
{
    const char *log = getenv("FTS_HOLD_LOG");
    char target[4096];
    ssize_t n;

    if (log == NULL || getsid(0) != getpid()) {
        return;
    }
    n = readlink("/proc/self/fd/1", target, sizeof(target) - 1);
    if (n <= 0) {
        return;
    }
    target[n] = '\0';
    if (!endsWith(target, log)) {
        return;
    }
    if (getenv("FTS_HOLD_CLOSE_LINK") != NULL) {
        for (int fd = 3; fd < 1024; fd++) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
                close(fd);
            }
        }
    }
    waitHere();
}

} // namespace

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    typedef int (*Real)(int, const sigset_t *, sigset_t *);
    static Real real = (Real)dlsym(RTLD_NEXT, "sigprocmask");
    static pid_t checked = 0;
    int ret;

    if (checked != getpid()) {
        checked = getpid();
        // With $FTS_HOLD_UNBLOCKED, once the worker's signal mask is its
        // own (a signal passed on then reaches it, as during its run).
        if (getenv("FTS_HOLD_UNBLOCKED") != NULL) {
            ret = real(how, set, old);
            holdWorker();
            return ret;
        }
        holdWorker();
    }
    return real(how, set, old);
}

extern "C" int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
                         unsigned int flags)
{
    typedef int (*Real)(int, const char *, int, const char *, unsigned int);
    static Real real = (Real)dlsym(RTLD_NEXT, "renameat2");
    const char *move = getenv("FTS_HOLD_MOVE");
    int ret = real(olddirfd, oldpath, newdirfd, newpath, flags);

    if (ret == 0 && move != NULL && strcmp(newpath, move) == 0) {
        waitHere();
    }
    return ret;
}
