// Confining a run with a system-call filter (seccomp; confine.cpp).  Its
// shared part, the same for every worker and so built once by a parent
// that starts many, allows every call by default and fails those of the
// tables below with an error, never a kill, so that whatever Landlock
// leaves open on the kernel a run meets, it cannot reach out (sockets,
// programs, other processes, the terminal, file modes and owners).  The
// worker's own part, put before it and built in the worker since it names
// the worker's process, lets the calls that act on a process through only
// towards the worker itself.
#include "confine_seccomp.h"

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
#include <cstring>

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

// The program of the shared filter for `flags`, as libseccomp builds it
// (its export, which is what seccomp_load would load), into *prog (which
// the caller frees) and *len.  Returns 0, or -1.
static int exportFilter(unsigned flags, struct sock_filter **prog, unsigned short *len)
{
    int iret = 0;
    scmp_filter_ctx ctx = NULL;
    int fd = -1;
    off_t size;
    char *bytes = NULL;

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
        size / (off_t)sizeof(struct sock_filter) > BPF_MAXINSNS) {
        iret = -1;
        goto exit_func;
    }
    bytes = (char *)malloc((size_t)size);
    if (bytes == NULL || pread(fd, bytes, (size_t)size, 0) != (ssize_t)size) {
        iret = -1;
        goto exit_func;
    }
    *prog = (struct sock_filter *)bytes;
    bytes = NULL;
    *len = (unsigned short)(size / (off_t)sizeof(struct sock_filter));

exit_func:
    free(bytes);
    bytes = NULL;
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

// Build the shared system-call filter for `flags` once, in a process about
// to start many workers (fts_cam_dump_all), so that each worker loads the
// program rather than building it: libseccomp's building of it is most of
// the filter's cost in a worker.  Returns 0, or -1 when it cannot be had
// (each worker then builds its own).
int prepareSyscallFilter(unsigned flags)
{
    struct sock_filter *prog = NULL;
    unsigned short len = 0;

    if (exportFilter(flags, &prog, &len) != 0) {
        return -1;
    }
    free(g_prepared);
    g_prepared = prog;
    g_prepared_len = len;
    g_prepared_flags = flags;
    return 0;
}

// The rules of the worker's own part of the filter (workerPart), put before
// the shared one in the program a worker loads.
namespace {

// What a rule lets through to the shared part: where argument 0 names
// this process (Self), or names it or is 0, the caller (SelfOrZero); where
// argument 0 is PRIO_PROCESS (0) or IOPRIO_WHO_PROCESS (1) and argument 1
// names this process or is 0 (ProcessSelf, IoProcessSelf); nothing (Never).
// Each is a block of the program; a rule is a test of the call's number
// that leads to its block.
enum Check {
    CHECK_SELF,
    CHECK_SELF_OR_ZERO,
    CHECK_PROCESS_SELF,
    CHECK_IO_PROCESS_SELF,
    CHECK_NEVER,
    CHECK_COUNT,
};

struct WorkerRule {
    uint32_t nr;
    Check check;
};

// Calls that act on another process, each let through only towards this
// one (the C library's raise and abort signal the process itself),
// failed with EPERM otherwise; in the order of their numbers.  Numbers the
// C library's headers may not know yet are given as the kernel fixes them
// (x86-64).
const WorkerRule WORKER_RULES[] = {
    {SYS_kill, CHECK_SELF},
    {SYS_rt_sigqueueinfo, CHECK_SELF},
    {SYS_getpriority, CHECK_PROCESS_SELF},
    {SYS_setpriority, CHECK_PROCESS_SELF},
    {SYS_sched_setparam, CHECK_SELF_OR_ZERO},
    {SYS_sched_setscheduler, CHECK_SELF_OR_ZERO},
    {SYS_tkill, CHECK_SELF},
    {SYS_sched_setaffinity, CHECK_SELF_OR_ZERO},
    {SYS_tgkill, CHECK_SELF},
    {SYS_ioprio_set, CHECK_IO_PROCESS_SELF},
    {SYS_migrate_pages, CHECK_SELF_OR_ZERO},
    {SYS_move_pages, CHECK_SELF_OR_ZERO},
    {SYS_rt_tgsigqueueinfo, CHECK_SELF},
    {SYS_prlimit64, CHECK_SELF_OR_ZERO},
    {312 /* kcmp */, CHECK_NEVER},
    {314 /* sched_setattr */, CHECK_SELF_OR_ZERO},
    {424 /* pidfd_send_signal */, CHECK_NEVER},
    {434 /* pidfd_open */, CHECK_NEVER},
    {438 /* pidfd_getfd */, CHECK_NEVER},
    {440 /* process_madvise */, CHECK_NEVER},
    {448 /* process_mrelease */, CHECK_NEVER},
};
const size_t WORKER_RULE_COUNT = sizeof(WORKER_RULES) / sizeof(WORKER_RULES[0]);

// Room for the worker's part: its head, two instructions a rule, the
// blocks and the return that refuses.  Kept short: the kernel tries the
// program on every call when it is loaded (to know which calls it may let
// through unfiltered), so that each instruction, and each test a call
// passes, is paid by every product.
const size_t WORKER_PART_MAX = 128;

// Places jumps lead to besides the next instruction: a check's block, the
// return that refuses, or the end of the part (the shared part follows).
const int TO_NEXT = -1;
const int TO_REFUSE = -2;
const int TO_SHARED = -3;

// The part as it is built: its instructions, the places each jumps to
// (resolved once the part is complete), and where each block begins.
struct Part {
    struct sock_filter ins[WORKER_PART_MAX];
    int jt[WORKER_PART_MAX];
    int jf[WORKER_PART_MAX];
    size_t len;
    size_t block[CHECK_COUNT];
    bool overflow;
};

// `code` with `k`, jumping to `jt` and `jf` (TO_ places, or CHECK_ blocks).
void put(Part *p, uint16_t code, uint32_t k, int jt = TO_NEXT, int jf = TO_NEXT)
{
    if (p->len >= WORKER_PART_MAX) {
        p->overflow = true;
        return;
    }
    p->ins[p->len] = (struct sock_filter)BPF_JUMP(code, k, 0, 0);
    p->jt[p->len] = jt;
    p->jf[p->len] = jf;
    p->len++;
}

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

// Argument `arg` is `pid` (or 0 too, with `zero`) in its whole 64 bits:
// on to the shared part; else refused.
void putSelf(Part *p, int arg, uint32_t pid, bool zero)
{
    put(p, BPF_LD | BPF_W | BPF_ABS, argHigh(arg));
    put(p, BPF_JMP | BPF_JEQ | BPF_K, 0, TO_NEXT, TO_REFUSE);
    put(p, BPF_LD | BPF_W | BPF_ABS, argLow(arg));
    put(p, BPF_JMP | BPF_JEQ | BPF_K, pid, TO_SHARED, zero ? TO_NEXT : TO_REFUSE);
    if (zero) {
        put(p, BPF_JMP | BPF_JEQ | BPF_K, 0, TO_SHARED, TO_REFUSE);
    }
}

// Argument 0 is `which` (the kind of target that names one process) and
// argument 1 is `pid` or 0: on to the shared part; else refused.
void putProcessSelf(Part *p, uint32_t which, uint32_t pid)
{
    put(p, BPF_LD | BPF_W | BPF_ABS, argHigh(0));
    put(p, BPF_JMP | BPF_JEQ | BPF_K, 0, TO_NEXT, TO_REFUSE);
    put(p, BPF_LD | BPF_W | BPF_ABS, argLow(0));
    put(p, BPF_JMP | BPF_JEQ | BPF_K, which, TO_NEXT, TO_REFUSE);
    putSelf(p, 1, pid, true);
}

// The tests of rules [lo, hi) on the call's number, which the accumulator
// holds: a tree of comparisons, so that a call none names passes some
// five; each rule's test leads to its check's block.
void putTree(Part *p, size_t lo, size_t hi)
{
    size_t mid;
    size_t node;

    if (hi - lo == 1) {
        put(p, BPF_JMP | BPF_JEQ | BPF_K, WORKER_RULES[lo].nr, (int)WORKER_RULES[lo].check,
            TO_SHARED);
        return;
    }
    mid = lo + (hi - lo) / 2;
    node = p->len;
    put(p, BPF_JMP | BPF_JGE | BPF_K, WORKER_RULES[mid].nr); // jt set below
    putTree(p, lo, mid);
    // The right half begins here.
    if (node < WORKER_PART_MAX) {
        p->jt[node] = -(int)(100 + p->len);
    }
    putTree(p, mid, hi);
}

// The worker's part of the program, for process `pid`, into *p: the calls
// of WORKER_RULES refused but towards this process; every call it lets on
// goes to its end, where the shared part follows.
void workerPart(uint32_t pid, Part *p)
{
    size_t i;
    int to;
    long at;

    p->len = 0;
    p->overflow = false;
    // Another ABI's calls (i386's numbers, x32's) are not what the rules
    // name: refused, as the shared part refuses them.
    put(p, BPF_LD | BPF_W | BPF_ABS, DATA_ARCH);
    put(p, BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, TO_NEXT, TO_REFUSE);
    put(p, BPF_LD | BPF_W | BPF_ABS, DATA_NR);
    put(p, BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, TO_REFUSE, TO_NEXT);
    putTree(p, 0, WORKER_RULE_COUNT);
    p->block[CHECK_SELF] = p->len;
    putSelf(p, 0, pid, false);
    p->block[CHECK_SELF_OR_ZERO] = p->len;
    putSelf(p, 0, pid, true);
    p->block[CHECK_PROCESS_SELF] = p->len;
    putProcessSelf(p, 0 /* PRIO_PROCESS */, pid);
    p->block[CHECK_IO_PROCESS_SELF] = p->len;
    putProcessSelf(p, 1 /* IOPRIO_WHO_PROCESS */, pid);
    p->block[CHECK_NEVER] = p->len;
    put(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    if (p->overflow) {
        return;
    }
    // Every jump is forward and short: set its offsets.
    for (i = 0; i < p->len; i++) {
        for (int side = 0; side < 2; side++) {
            to = side == 0 ? p->jt[i] : p->jf[i];
            if (to == TO_NEXT) {
                at = (long)i + 1;
            } else if (to == TO_REFUSE) {
                at = (long)p->block[CHECK_NEVER];
            } else if (to == TO_SHARED) {
                at = (long)p->len;
            } else if (to <= -100) {
                at = (long)(-to - 100);
            } else {
                at = (long)p->block[to];
            }
            if (at <= (long)i || at - (long)i - 1 > 255) {
                p->overflow = true;
                return;
            }
            if (side == 0) {
                p->ins[i].jt = (uint8_t)(at - (long)i - 1);
            } else {
                p->ins[i].jf = (uint8_t)(at - (long)i - 1);
            }
        }
    }
}

} // namespace

// Install a system-call filter (seccomp) for the rest of this process's
// life (and the threads it starts) that fails the calls above with an
// error, never a kill (should the library ever try one, it fails as on a
// kernel without it), and allows `ioctl` only to ask whether a file is a
// terminal (TCGETS): no keystrokes pushed into a terminal (TIOCSTI),
// nothing else driven.  Calls of other architectures' ABIs fail too.  The
// calls that act on a process (signals, limits, priorities, CPUs,
// scheduling, I/O priority, memory placement, pidfds, comparing processes)
// fail with EPERM but towards this process.  One program: the part that
// names this process, built here, then the shared part, prepared for these
// flags (prepareSyscallFilter) or built now.  Needs no_new_privs set.  With
// CONFINE_SANITIZER_RUNTIME, making processes, running programs and
// tracing stay allowed.  Returns 0, or -1 when no filter could be
// installed (the run goes on without, as it does without Landlock), with
// the step that failed and its error in *why.
int loadSyscallFilter(unsigned flags, ConfineFailure *why)
{
    int iret = 0;
    struct sock_filter *shared = g_prepared;
    unsigned short shared_len = g_prepared_len;
    struct sock_filter *built = NULL;
    struct sock_filter *whole = NULL;
    struct sock_fprog prog;
    Part part;

    why->step = NULL;
    why->err = 0;
    if (shared == NULL || g_prepared_flags != flags) {
        if (exportFilter(flags, &built, &shared_len) != 0) {
            why->step = "building the filter (libseccomp)";
            iret = -1;
            goto exit_func;
        }
        shared = built;
    }
    workerPart((uint32_t)getpid(), &part);
    if (part.overflow || part.len + shared_len > BPF_MAXINSNS) {
        why->step = "building the filter";
        iret = -1;
        goto exit_func;
    }
    whole = (struct sock_filter *)malloc((part.len + shared_len) * sizeof(struct sock_filter));
    if (whole == NULL) {
        why->step = "building the filter";
        why->err = ENOMEM;
        iret = -1;
        goto exit_func;
    }
    memcpy(whole, part.ins, part.len * sizeof(struct sock_filter));
    memcpy(whole + part.len, shared, shared_len * sizeof(struct sock_filter));
    prog.len = (unsigned short)(part.len + shared_len);
    prog.filter = whole;
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
        why->step = "seccomp";
        why->err = errno;
        iret = -1;
        goto exit_func;
    }

exit_func:
    free(whole);
    whole = NULL;
    free(built);
    built = NULL;
    return iret;
}
