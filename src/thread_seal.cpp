// Forbidding further threads.  A taken-over run could otherwise start
// threads without bound, until the user's or the cgroup's process limit
// keeps every other program of the user, the next products' workers among
// them, from starting one.  A confined worker arms the seal (armThreadSeal,
// when it confines itself); the dump, once it has started the threads that
// decode a chunked stream, or before its first image where it needs none,
// seals (sealThreads): from then on no thread of the process can start
// another.  Where the seal is not armed (a test driving the stages in its
// own process) sealing does nothing.
#include "thread_seal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

static bool g_armed = false;
static bool g_sealed = false;

// From now on, sealThreads forbids further threads.  The process must have
// no_new_privs set.
void armThreadSeal()
{
    g_armed = true;
}

// Where the seal is armed and not yet in force: install, on every thread
// of the process, a system-call filter that fails `clone` of a thread with
// EAGAIN (as a process limit would) and `clone3`, whose flags a filter
// cannot read, with ENOSYS (the C library then tries clone); a clone of
// anything but a thread is left to the filters already in force.  Returns
// 0, or -1 (errno set) where it could not be installed.
int sealThreads()
{
    static struct sock_filter seal[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 435 /* clone3 */, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        // The flags, in the low half of the first argument.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof(seal) / sizeof(seal[0]), seal};
    long ret;

    if (!g_armed || g_sealed) {
        return 0;
    }
    ret = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
    if (ret != 0) {
        // A positive result names a thread that could not take it.
        if (ret > 0) {
            errno = ESRCH;
        }
        return -1;
    }
    g_sealed = true;
    return 0;
}

// Whether the seal is in force.
bool threadsSealed()
{
    return g_sealed;
}
