// Confining a run.  A product comes from anywhere and is read through the
// HDF5 library, whose faults a crafted product could exploit.  Before the
// product is opened, the worker (supervise.cpp) confines itself: with
// Landlock, so that it can read only the product (and the library's filter
// plugins) and create and write files only beneath the output directory;
// and with a system-call filter, so that whatever Landlock leaves open on
// the kernel it runs on, it cannot reach out (sockets, programs, other
// processes, the terminal, file modes and owners).
#include "main.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Landlock's interface as of its ABI version 6, for system headers that
// predate parts of it.  Each value is fixed by the kernel's ABI; the kernel
// accepts the larger ruleset record from every version on, provided the
// fields it does not know are zero.
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
#define FTS_LANDLOCK_RULE_PATH_BENEATH 1

// The ruleset record of Landlock ABI 6.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

// One rule: rights beneath a file or directory open at `parent_fd`.
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

// The rights of Landlock ABI 1 over files and directories.
#define FS_RIGHTS_V1                                                                               \
    (LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |   \
     LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |                                 \
     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | \
     LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |   \
     LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM)

// Where the library looks for filter plugins when HDF5_PLUGIN_PATH is not
// set (the library's own default, fixed when it was built).
#ifdef H5_DEFAULT_PLUGINDIR
#define PLUGIN_DIR_DEFAULT H5_DEFAULT_PLUGINDIR
#else
#define PLUGIN_DIR_DEFAULT "/usr/local/hdf5/lib/plugin"
#endif

// Allow `access` (as far as the ruleset handles it) beneath `path`.
// Returns 0, or -1 when the path cannot be opened or the rule not added.
static int allowBeneath(int ruleset_fd, const char *path, uint64_t access, uint64_t handled,
                        int open_flags)
{
    int iret = 0;
    PathBeneathAttr rule;

    rule.allowed_access = access & handled;
    rule.parent_fd = open(path, O_PATH | O_CLOEXEC | open_flags);
    if (rule.parent_fd < 0) {
        iret = -1;
        goto exit_func;
    }
    if (syscall(SYS_landlock_add_rule, ruleset_fd, FTS_LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        iret = -1;
        goto exit_func;
    }

exit_func:
    if (rule.parent_fd >= 0) {
        close(rule.parent_fd);
        rule.parent_fd = -1;
    }
    return iret;
}

// Allow `access` beneath each folder of a colon-separated `list`.
static void allowEach(int ruleset_fd, const char *list, uint64_t access, uint64_t handled)
{
    char dir[4096];
    const char *p;
    const char *end;
    size_t len;

    for (p = list; *p != '\0'; p = *end == ':' ? end + 1 : end) {
        end = strchr(p, ':');
        if (end == NULL) {
            end = p + strlen(p);
        }
        len = (size_t)(end - p);
        if (len > 0 && len < sizeof(dir)) {
            memcpy(dir, p, len);
            dir[len] = '\0';
            allowBeneath(ruleset_fd, dir, access, handled, O_DIRECTORY);
        }
    }
}

// Restrict this process's paths with Landlock (see confineRun); it must
// have no_new_privs set.  Returns the Landlock version in force, 0 if none.
int restrictPaths(const char *fname, const char *out_dir, unsigned flags)
{
    int iret = 0;
    long abi;
    int ruleset_fd = -1;
    RulesetAttr attr;
    const char *list;
    const uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

    abi = syscall(SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        goto exit_func;
    }
    memset(&attr, 0, sizeof(attr));
    attr.handled_access_fs = FS_RIGHTS_V1;
    if (abi >= 2) {
        attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abi >= 4) {
        attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    }
    if (abi >= 5) {
        attr.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    if (abi >= 6) {
        attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    }
    ruleset_fd = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0);
    if (ruleset_fd < 0) {
        goto exit_func;
    }

    // A product that cannot be opened gets no rule: the library then fails
    // to open it as it would have anyway.
    allowBeneath(ruleset_fd, fname, LANDLOCK_ACCESS_FS_READ_FILE, attr.handled_access_fs, 0);

    // The filter plugins, and what the dynamic loader reads to load the
    // libraries a plugin links: its cache and the library folders (where
    // it looks, LD_LIBRARY_PATH's too), which hold nothing private.
    list = getenv("HDF5_PLUGIN_PATH");
    allowEach(ruleset_fd, list != NULL ? list : PLUGIN_DIR_DEFAULT, read, attr.handled_access_fs);
    allowBeneath(ruleset_fd, "/etc/ld.so.cache", LANDLOCK_ACCESS_FS_READ_FILE,
                 attr.handled_access_fs, 0);
    allowEach(ruleset_fd, "/lib:/lib64:/usr/lib:/usr/lib64:/usr/local/lib", read,
              attr.handled_access_fs);
    list = getenv("LD_LIBRARY_PATH");
    if (list != NULL) {
        allowEach(ruleset_fd, list, read, attr.handled_access_fs);
    }

    if ((flags & CONFINE_SANITIZER_RUNTIME) != 0) {
        allowBeneath(ruleset_fd, "/", read | LANDLOCK_ACCESS_FS_EXECUTE, attr.handled_access_fs,
                     O_DIRECTORY);
    }

    allowBeneath(ruleset_fd, out_dir[0] != '\0' ? out_dir : "/",
                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE |
                     LANDLOCK_ACCESS_FS_TRUNCATE,
                 attr.handled_access_fs, O_DIRECTORY);

    if (syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
        goto exit_func;
    }
    iret = (int)abi;

exit_func:
    if (ruleset_fd >= 0) {
        close(ruleset_fd);
        ruleset_fd = -1;
    }
    return iret;
}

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

// Build the system-call filter of filterSyscalls (below) into *out, which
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
// (the run goes on without, as it does without Landlock).
static int filterSyscalls(unsigned flags)
{
    int iret = 0;
    scmp_filter_ctx ctx = NULL;
    struct sock_fprog prog;

    if (g_prepared != NULL && g_prepared_flags == flags) {
        prog.len = g_prepared_len;
        prog.filter = g_prepared;
        iret = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 ? 0 : -1;
        goto exit_func;
    }
    if (buildFilter(flags, &ctx) != 0 || seccomp_load(ctx) != 0) {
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

// Confine this process, for the rest of its life, to what a run needs.
//
// Paths (Landlock): it may read the product `fname`, the library's filter
// plugins (the folders of HDF5_PLUGIN_PATH, else the library's default
// folder) and the libraries they load, and create, write and truncate
// regular files beneath `out_dir` ("" is the root).  Nothing else can be
// read, written, created, renamed, removed or run, no TCP port bound or
// connected, and no process outside signalled.  Files already open
// (standard output and error) stay usable.  Each right only as far as the
// kernel's Landlock version knows it.
//
// Calls (seccomp, filterSyscalls): no socket of any family, no program
// run, no process made but threads, no other process read or traced, no
// terminal driven, no mode, owner, time or attribute of any file changed,
// whatever Landlock offers.
//
// Both need no_new_privs, which also keeps any program from gaining rights
// (a set-user-ID one).  Best effort: where the kernel has no Landlock or no
// seccomp, or either is disabled or refused, the run goes on with what
// could be had.  With CONFINE_SANITIZER_RUNTIME (sanitizer builds)
// everything may also be read and run, and processes made and traced, but
// still nothing written outside `out_dir`: the sanitizer reads /proc to
// find leaks and bound memory, stops its threads by tracing them, and runs
// its symbolizer to name the frames of a report.  Says in `how` what is in
// force.
void confineRun(const char *fname, const char *out_dir, unsigned flags, Confinement *how)
{
    how->landlock_abi = 0;
    how->filtered = false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return;
    }
    how->landlock_abi = restrictPaths(fname, out_dir, flags);
    how->filtered = filterSyscalls(flags) == 0;
}
