// A library the tests preload into fts_cam_dump_all (LD_PRELOAD) to play a
// taken-over worker: in a worker (told by being a session leader, which
// neither the command nor the tests are), at its first image (its first
// fopen of a ".jpg" name, once it is confined), it tries what code run
// through a fault of the library could try against other processes, and
// writes one line per try to its standard error (the product's log):
//   probe: <what>: <0 or the error's name>
// Its targets are the parent (fts_cam_dump_all) and the process whose id
// is in $FTS_PROBE_OTHER (another process of the user).  What it would
// change, it changes as far as it can: the tests check that nothing did.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *errName(int err)
{
    switch (err) {
        case 0:
            return "0";
        case EPERM:
            return "EPERM";
        case EACCES:
            return "EACCES";
        case EAGAIN:
            return "EAGAIN";
        case ESRCH:
            return "ESRCH";
        case EINVAL:
            return "EINVAL";
        default:
            return strerror(err);
    }
}

void say(const std::string &what, long ret)
{
    fprintf(stderr, "probe: %s: %s\n", what.c_str(), errName(ret < 0 ? errno : 0));
}

void *idle(void *)
{
    return NULL;
}

// Every try against process `pid`, named `who`.
void tryOn(pid_t pid, const char *who)
{
    struct rlimit seven = {7, 7};
    cpu_set_t one;

    say(std::string("prlimit ") + who + " to 7 open files",
        prlimit(pid, RLIMIT_NOFILE, &seven, NULL));
    say(std::string("setpriority ") + who + " to 19", setpriority(PRIO_PROCESS, pid, 19));
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    say(std::string("sched_setaffinity ") + who + " to CPU 0",
        sched_setaffinity(pid, sizeof(one), &one));
    say(std::string("ioprio_set ") + who + " to idle",
        syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, pid, 3 << 13 /* idle class */));
}

void probe()
{
    pid_t parent = getppid();
    const char *other = getenv("FTS_PROBE_OTHER");

    tryOn(parent, "the parent");
    if (other != NULL) {
        pid_t pid = (pid_t)atoi(other);
        tryOn(pid, "another process");
        say("kill another process", kill(pid, SIGTERM));
    }
    std::string mem = "/proc/" + std::to_string(parent) + "/mem";
    int fd = open(mem.c_str(), O_RDWR | O_CLOEXEC);
    say("open the parent's memory", fd);
    if (fd >= 0) {
        close(fd);
    }
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    memset(data, 0, sizeof(data));
    syscall(SYS_capget, &head, data);
    fprintf(stderr, "probe: effective capabilities: %s\n",
            data[0].effective != 0 || data[1].effective != 0 ? "some" : "none");
    std::vector<pthread_t> started;
    for (int i = 0; i < 1000; i++) {
        pthread_t t;
        if (pthread_create(&t, NULL, idle, NULL) == 0) {
            started.push_back(t);
        }
    }
    for (pthread_t t : started) {
        pthread_join(t, NULL);
    }
    fprintf(stderr, "probe: threads started of 1000: %zu\n", started.size());
}

bool isImage(const char *path)
{
    size_t n = strlen(path);
    return n >= 4 && strcmp(path + n - 4, ".jpg") == 0;
}

// Probe once, in a worker, at its first image.
void probeAt(const char *path)
{
    static bool probed = false;

    if (!probed && getsid(0) == getpid() && isImage(path)) {
        probed = true;
        probe();
    }
}

} // namespace

// The tool opens its images with fopen, or with fopen64 where its headers
// ask for 64-bit file offsets (some HDF5 builds' headers do).
extern "C" FILE *fopen(const char *path, const char *mode)
{
    typedef FILE *(*Real)(const char *, const char *);
    static Real real = (Real)dlsym(RTLD_NEXT, "fopen");

    probeAt(path);
    return real(path, mode);
}

extern "C" FILE *fopen64(const char *path, const char *mode)
{
    typedef FILE *(*Real)(const char *, const char *);
    static Real real = (Real)dlsym(RTLD_NEXT, "fopen64");

    probeAt(path);
    return real(path, mode);
}
