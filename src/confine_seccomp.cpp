// Confining a run with a system-call filter (seccomp; confine.cpp): the
// filter allows every call by default and fails those of the tables below
// with an error, never a kill, so that whatever Landlock leaves open on the
// kernel a run meets, it cannot reach out (sockets, programs, other
// processes, the terminal, file modes and owners).
#include "confine.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// Calls a run never needs and a hijacked one could use to reach out, each
// failed with EPERM: sockets of every family, running programs, reading or
// changing other processes, io_uring (whose operations would pass no
// filter), BPF, performance counters, userfaultfd, the kernel's key store,
// mounts, namespaces and root changes, personality, and changing the mode,
// owner, times or extended attributes of files.  Numbers the C library's
// headers may not know yet are given as the kernel fixes them (x86-64).
static const int DENIED_CALLS[] = {
    SCMP_SYS(socket),
    SCMP_SYS(socketpair),
    SCMP_SYS(connect),
    SCMP_SYS(bind),
    SCMP_SYS(listen),
    SCMP_SYS(accept),
    SCMP_SYS(accept4),
    SCMP_SYS(sendto),
    SCMP_SYS(sendmsg),
    SCMP_SYS(sendmmsg),
    SCMP_SYS(recvfrom),
    SCMP_SYS(recvmsg),
    SCMP_SYS(recvmmsg),
    SCMP_SYS(getsockopt),
    SCMP_SYS(setsockopt),
    SCMP_SYS(getsockname),
    SCMP_SYS(getpeername),
    SCMP_SYS(shutdown),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(io_uring_setup),
    SCMP_SYS(io_uring_enter),
    SCMP_SYS(io_uring_register),
    SCMP_SYS(bpf),
    SCMP_SYS(perf_event_open),
    SCMP_SYS(userfaultfd),
    SCMP_SYS(add_key),
    SCMP_SYS(request_key),
    SCMP_SYS(keyctl),
    SCMP_SYS(mount),
    SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),
    SCMP_SYS(chroot),
    SCMP_SYS(unshare),
    SCMP_SYS(setns),
    SCMP_SYS(open_tree),
    SCMP_SYS(move_mount),
    SCMP_SYS(fsopen),
    SCMP_SYS(fsconfig),
    SCMP_SYS(fsmount),
    SCMP_SYS(fspick),
    SCMP_SYS(mount_setattr),
    SCMP_SYS(personality),
    SCMP_SYS(chmod),
    SCMP_SYS(fchmod),
    SCMP_SYS(fchmodat),
    452 /* fchmodat2 */,
    SCMP_SYS(chown),
    SCMP_SYS(fchown),
    SCMP_SYS(lchown),
    SCMP_SYS(fchownat),
    SCMP_SYS(utime),
    SCMP_SYS(utimes),
    SCMP_SYS(futimesat),
    SCMP_SYS(utimensat),
    SCMP_SYS(setxattr),
    SCMP_SYS(lsetxattr),
    SCMP_SYS(fsetxattr),
    463 /* setxattrat */,
    SCMP_SYS(removexattr),
    SCMP_SYS(lremovexattr),
    SCMP_SYS(fremovexattr),
    466 /* removexattrat */,
};

// Running programs and making processes, and reading or tracing others:
// also failed with EPERM, but where a sanitizer's runtime needs them (it
// runs its symbolizer, and stops its own threads by tracing them to look
// for leaks).  Threads stay allowed (clone with CLONE_THREAD); clone3,
// whose flags a filter cannot read, fails with ENOSYS, on which the C
// library starts threads with clone.
static const int PROCESS_CALLS[] = {
    SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(ptrace),
};

// The filter's program as prepareSyscallFilter built it in a process that
// starts many workers, for the flags it was built with: each worker then
// only loads it.  Null where none was prepared.
static struct sock_filter *g_prepared = NULL;
static unsigned short g_prepared_len = 0;
static unsigned g_prepared_flags = 0;

// Build the system-call filter of loadSyscallFilter (below) into *out, which
// the caller releases.  Returns 0 or -1.
static int buildFilter(unsigned flags, scmp_filter_ctx *out)
{
    int iret = 0;
    scmp_filter_ctx ctx = NULL;
    const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
    const bool sanitizer = (flags & CONFINE_SANITIZER_RUNTIME) != 0;
    size_t i;

    ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == NULL || seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, refuse) != 0) {
        iret = -1;
        goto exit_func;
    }
    // A tree of comparisons rather than a list, for kernels that run the
    // filter on every call (before 5.11, which caches the calls it allows
    // whatever their arguments); only advice.
    seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    for (i = 0; i < sizeof(DENIED_CALLS) / sizeof(DENIED_CALLS[0]); i++) {
        if (seccomp_rule_add(ctx, refuse, DENIED_CALLS[i], 0) != 0) {
            iret = -1;
            goto exit_func;
        }
    }
    if (seccomp_rule_add(ctx, refuse, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_NE, TCGETS, 0)) != 0) {
        iret = -1;
        goto exit_func;
    }
    if (!sanitizer) {
        for (i = 0; i < sizeof(PROCESS_CALLS) / sizeof(PROCESS_CALLS[0]); i++) {
            if (seccomp_rule_add(ctx, refuse, PROCESS_CALLS[i], 0) != 0) {
                iret = -1;
                goto exit_func;
            }
        }
        if (seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1,
                             SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) != 0 ||
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0) {
            iret = -1;
            goto exit_func;
        }
    }
    *out = ctx;
    ctx = NULL;

exit_func:
    if (ctx != NULL) {
        seccomp_release(ctx);
        ctx = NULL;
    }
    return iret;
}

// Build the system-call filter for `flags` once, in a process about to
// start many workers (fts_cam_dump_all), so that each worker loads the
// program rather than building it: libseccomp's building of it is most of
// the filter's cost in a worker.  The program is the very one the worker's
// own build would load (libseccomp's export).  Returns 0, or -1 when it
// cannot be had (each worker then builds its own).
int prepareSyscallFilter(unsigned flags)
{
    int iret = 0;
    scmp_filter_ctx ctx = NULL;
    int fd = -1;
    off_t size;
    char *prog = NULL;

    if (buildFilter(flags, &ctx) != 0) {
        iret = -1;
        goto exit_func;
    }
    fd = (int)syscall(SYS_memfd_create, "fts-filter", 1u /* MFD_CLOEXEC */);
    if (fd < 0 || seccomp_export_bpf(ctx, fd) != 0) {
        iret = -1;
        goto exit_func;
    }
    size = lseek(fd, 0, SEEK_END);
    if (size <= 0 || size % (off_t)sizeof(struct sock_filter) != 0 ||
        size / (off_t)sizeof(struct sock_filter) > 65535) {
        iret = -1;
        goto exit_func;
    }
    prog = (char *)malloc((size_t)size);
    if (prog == NULL || pread(fd, prog, (size_t)size, 0) != (ssize_t)size) {
        iret = -1;
        goto exit_func;
    }
    free(g_prepared);
    g_prepared = (struct sock_filter *)prog;
    prog = NULL;
    g_prepared_len = (unsigned short)(size / (off_t)sizeof(struct sock_filter));
    g_prepared_flags = flags;

exit_func:
    free(prog);
    prog = NULL;
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (ctx != NULL) {
        seccomp_release(ctx);
        ctx = NULL;
    }
    return iret;
}

// Install a system-call filter (seccomp) for the rest of this process's
// life that fails the calls above with an error, never a kill (should the
// library ever try one, it fails as on a kernel without it), and allows
// `ioctl` only to ask whether a file is a terminal (TCGETS): no
// keystrokes pushed into a terminal (TIOCSTI), nothing else driven.  Calls
// of other architectures' ABIs fail too.  Needs no_new_privs set.  With
// CONFINE_SANITIZER_RUNTIME, making processes, running programs and
// tracing stay allowed.  The program prepared for these flags is loaded
// where there is one.  Returns 0, or -1 when no filter could be installed
// (the run goes on without, as it does without Landlock), with the step
// that failed and its error in *why.
int loadSyscallFilter(unsigned flags, ConfineFailure *why)
{
    int iret = 0;
    scmp_filter_ctx ctx = NULL;
    struct sock_fprog prog;
    int ret;

    why->step = NULL;
    why->err = 0;
    if (g_prepared != NULL && g_prepared_flags == flags) {
        prog.len = g_prepared_len;
        prog.filter = g_prepared;
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
            why->step = "seccomp";
            why->err = errno;
            iret = -1;
        }
        goto exit_func;
    }
    if (buildFilter(flags, &ctx) != 0) {
        why->step = "building the filter (libseccomp)";
        iret = -1;
        goto exit_func;
    }
    ret = seccomp_load(ctx);
    if (ret != 0) {
        why->step = "seccomp_load";
        why->err = ret < 0 ? -ret : 0;
        iret = -1;
        goto exit_func;
    }

exit_func:
    if (ctx != NULL) {
        seccomp_release(ctx);
        ctx = NULL;
    }
    return iret;
}
