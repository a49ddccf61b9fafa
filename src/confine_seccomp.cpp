// Confining a run with system-call filters (seccomp; confine.cpp).  The
// shared filter, the same for every worker and so built once by a parent
// that starts many, allows every call by default and fails those of the
// tables below with an error, never a kill, so that whatever Landlock
// leaves open on the kernel a run meets, it cannot reach out (sockets,
// programs, other processes, the terminal, file modes and owners).  The
// worker's own, stacked on it and built in the worker since it names the
// worker's process, lets the calls that act on a process through only
// towards the worker itself, and refuses any thread started after those
// held in reserve.
#include "confine.h"

#include <linux/audit.h>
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

// The worker's own filter (loadWorkerFilter), stacked on the shared one.
// What each of its rules lets through.
namespace {

enum class Allow {
    Never,       // the call fails with the rule's error
    Self,        // only where its argument `arg` names this process
    SelfOrZero,  // ... or is 0, which names the caller
    WhichSelf,   // only where argument 0 is `which` and argument 1 names this process or is 0
    NoNewThread, // clone, but of a thread (CLONE_THREAD in argument 0)
};

struct WorkerRule {
    int nr;
    Allow allow;
    int arg;
    uint32_t which;
    int err;
};

// Calls that act on another process, each let through only towards this
// one (the C library's raise and abort signal the process itself), and
// the start of a thread, refused once the worker's own threads are
// started (thread_reserve.h).  PRIO_PROCESS is 0, IOPRIO_WHO_PROCESS 1.
// Numbers the C library's headers may not know yet are given as the
// kernel fixes them (x86-64).
const WorkerRule WORKER_RULES[] = {
    {SYS_kill, Allow::Self, 0, 0, EPERM},
    {SYS_tkill, Allow::Self, 0, 0, EPERM},
    {SYS_tgkill, Allow::Self, 0, 0, EPERM},
    {SYS_rt_sigqueueinfo, Allow::Self, 0, 0, EPERM},
    {SYS_rt_tgsigqueueinfo, Allow::Self, 0, 0, EPERM},
    {SYS_prlimit64, Allow::SelfOrZero, 0, 0, EPERM},
    {SYS_setpriority, Allow::WhichSelf, 1, 0, EPERM},
    {SYS_getpriority, Allow::WhichSelf, 1, 0, EPERM},
    {SYS_sched_setaffinity, Allow::SelfOrZero, 0, 0, EPERM},
    {SYS_sched_setscheduler, Allow::SelfOrZero, 0, 0, EPERM},
    {SYS_sched_setparam, Allow::SelfOrZero, 0, 0, EPERM},
    {314 /* sched_setattr */, Allow::SelfOrZero, 0, 0, EPERM},
    {SYS_ioprio_set, Allow::WhichSelf, 1, 1, EPERM},
    {SYS_migrate_pages, Allow::SelfOrZero, 0, 0, EPERM},
    {SYS_move_pages, Allow::SelfOrZero, 0, 0, EPERM},
    {312 /* kcmp */, Allow::Never, 0, 0, EPERM},
    {434 /* pidfd_open */, Allow::Never, 0, 0, EPERM},
    {438 /* pidfd_getfd */, Allow::Never, 0, 0, EPERM},
    {424 /* pidfd_send_signal */, Allow::Never, 0, 0, EPERM},
    {440 /* process_madvise */, Allow::Never, 0, 0, EPERM},
    {448 /* process_mrelease */, Allow::Never, 0, 0, EPERM},
    {SYS_clone, Allow::NoNewThread, 0, 0, EAGAIN},
    // Its flags cannot be read by a filter; the C library then uses clone.
    {435 /* clone3 */, Allow::Never, 0, 0, ENOSYS},
};

// Room for the program: a few instructions a rule, and the head and tail.
const size_t WORKER_PROGRAM_MAX = 8 + 12 * (sizeof(WORKER_RULES) / sizeof(WORKER_RULES[0]));

// Offsets of the fields of struct seccomp_data: the call's number, its
// architecture, and the low and high halves of argument `i` (x86-64 is
// little-endian).
const uint32_t DATA_NR = 0;
const uint32_t DATA_ARCH = 4;
uint32_t argLow(int i)
{
    return 16 + 8 * (uint32_t)i;
}
uint32_t argHigh(int i)
{
    return 16 + 8 * (uint32_t)i + 4;
}

struct Program {
    struct sock_filter ins[WORKER_PROGRAM_MAX];
    size_t len;
};

void put(Program *p, uint16_t code, uint8_t jt, uint8_t jf, uint32_t k)
{
    if (p->len < WORKER_PROGRAM_MAX) {
        p->ins[p->len] = (struct sock_filter)BPF_JUMP(code, k, jt, jf);
    }
    p->len++;
}

void load(Program *p, uint32_t offset)
{
    put(p, BPF_LD | BPF_W | BPF_ABS, 0, 0, offset);
}

void ret(Program *p, uint32_t action)
{
    put(p, BPF_RET | BPF_K, 0, 0, action);
}

// The test of a rule's argument: whether argument `arg` is `pid` (or 0 too,
// with `zero`) in its whole 64 bits; allowed if so, refused with `err` if
// not.
void putSelf(Program *p, int arg, uint32_t pid, bool zero, int err)
{
    load(p, argLow(arg));
    if (zero) {
        put(p, BPF_JMP | BPF_JEQ | BPF_K, 2, 0, pid); // to the high half
        put(p, BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0);   // to the high half
    } else {
        put(p, BPF_JMP | BPF_JEQ | BPF_K, 1, 0, pid); // to the high half
    }
    ret(p, SECCOMP_RET_ERRNO | (uint32_t)err);
    load(p, argHigh(arg));
    put(p, BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
    ret(p, SECCOMP_RET_ALLOW);
    ret(p, SECCOMP_RET_ERRNO | (uint32_t)err);
}

// The worker's own filter's program, for process `pid`, into *p.
void buildWorkerProgram(uint32_t pid, Program *p)
{
    size_t i;
    size_t test;

    p->len = 0;
    // Another ABI's calls (i386's numbers, x32's) are not what the rules
    // name: refused, as the shared filter refuses them.
    load(p, DATA_ARCH);
    put(p, BPF_JMP | BPF_JEQ | BPF_K, 1, 0, AUDIT_ARCH_X86_64);
    ret(p, SECCOMP_RET_ERRNO | EPERM);
    load(p, DATA_NR);
    put(p, BPF_JMP | BPF_JGE | BPF_K, 0, 1, 0x40000000u);
    ret(p, SECCOMP_RET_ERRNO | EPERM);
    for (i = 0; i < sizeof(WORKER_RULES) / sizeof(WORKER_RULES[0]); i++) {
        const WorkerRule &r = WORKER_RULES[i];
        // Each rule's block ends in a return, so the call's number must be
        // loaded again before the next rule's test.
        if (i > 0) {
            load(p, DATA_NR);
        }
        test = p->len;
        put(p, BPF_JMP | BPF_JEQ | BPF_K, 0, 0, (uint32_t)r.nr); // jf set below
        switch (r.allow) {
            case Allow::Never:
                ret(p, SECCOMP_RET_ERRNO | (uint32_t)r.err);
                break;
            case Allow::Self:
            case Allow::SelfOrZero:
                putSelf(p, r.arg, pid, r.allow == Allow::SelfOrZero, r.err);
                break;
            case Allow::WhichSelf:
                load(p, argLow(0));
                put(p, BPF_JMP | BPF_JEQ | BPF_K, 1, 0, r.which);
                ret(p, SECCOMP_RET_ERRNO | (uint32_t)r.err);
                load(p, argHigh(0));
                put(p, BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0);
                ret(p, SECCOMP_RET_ERRNO | (uint32_t)r.err);
                putSelf(p, r.arg, pid, true, r.err);
                break;
            case Allow::NoNewThread:
                load(p, argLow(0));
                put(p, BPF_JMP | BPF_JSET | BPF_K, 0, 1, CLONE_THREAD);
                ret(p, SECCOMP_RET_ERRNO | (uint32_t)r.err);
                ret(p, SECCOMP_RET_ALLOW);
                break;
        }
        if (test < WORKER_PROGRAM_MAX) {
            p->ins[test].jf = (uint8_t)(p->len - test - 1);
        }
    }
    ret(p, SECCOMP_RET_ALLOW);
}

} // namespace

// Install, on every thread of this process (the ones in reserve among
// them), the worker's own system-call filter, stacked on the shared one:
// built here, since it names this process.  It fails, with EPERM, the
// calls that would act on another process (signals of every kind, limits,
// priorities, CPUs, scheduling, I/O priority, memory placement, pidfds,
// comparing processes) but where they name this one, and with EAGAIN the
// start of any further thread.  Needs no_new_privs set.  Returns 0, or -1
// with the step that failed and its error in *why.
int loadWorkerFilter(ConfineFailure *why)
{
    Program prog;
    struct sock_fprog fprog;
    long ret;

    why->step = NULL;
    why->err = 0;
    buildWorkerProgram((uint32_t)getpid(), &prog);
    if (prog.len > WORKER_PROGRAM_MAX) {
        why->step = "building the worker's filter";
        return -1;
    }
    fprog.len = (unsigned short)prog.len;
    fprog.filter = prog.ins;
    ret = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
    if (ret != 0) {
        // A positive result names a thread that could not take it.
        why->step = "seccomp (the worker's own filter)";
        why->err = ret < 0 ? errno : ESRCH;
        return -1;
    }
    return 0;
}
