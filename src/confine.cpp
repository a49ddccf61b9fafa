// Confining a run.  A product comes from anywhere and is read through the
// HDF5 library, whose faults a crafted product could exploit.  Before the
// product is opened, the worker (supervise.cpp) confines itself with
// Landlock, so that it can read only the product (and the library's filter
// plugins) and create and write files only beneath the output directory.
#include "main.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Confine this process, for the rest of its life, to what a run needs:
// reading the product `fname` and the library's filter plugins (the folders
// of HDF5_PLUGIN_PATH, else the library's default folder), and creating,
// writing and truncating regular files beneath `out_dir` ("" is the root).
// Nothing else can be read, written, created, renamed, removed or run, no
// TCP port bound or connected, and no process outside signalled.  Files
// already open (standard output and error) stay usable.  Best effort:
// each right only as far as the kernel's Landlock version knows it, and
// where the kernel has no Landlock, or it is disabled or refused, the run
// goes on unconfined.
//
// With CONFINE_SANITIZER_RUNTIME (sanitizer builds) everything may also be
// read and run, but still nothing written outside `out_dir`: the sanitizer
// reads /proc to find leaks and bound memory, and runs its symbolizer to
// name the frames of a report.  Returns the Landlock version in force, 0 if
// none.
int confineRun(const char *fname, const char *out_dir, unsigned flags)
{
    int iret = 0;
    long abi;
    int ruleset_fd = -1;
    RulesetAttr attr;
    const char *plugins;
    char dir[4096];
    const char *p;
    const char *end;
    size_t len;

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

    plugins = getenv("HDF5_PLUGIN_PATH");
    if (plugins == NULL) {
        plugins = PLUGIN_DIR_DEFAULT;
    }
    for (p = plugins; *p != '\0'; p = *end == ':' ? end + 1 : end) {
        end = strchr(p, ':');
        if (end == NULL) {
            end = p + strlen(p);
        }
        len = (size_t)(end - p);
        if (len > 0 && len < sizeof(dir)) {
            memcpy(dir, p, len);
            dir[len] = '\0';
            allowBeneath(ruleset_fd, dir,
                         LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR,
                         attr.handled_access_fs, O_DIRECTORY);
        }
    }

    if ((flags & CONFINE_SANITIZER_RUNTIME) != 0) {
        allowBeneath(ruleset_fd, "/",
                     LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                         LANDLOCK_ACCESS_FS_EXECUTE,
                     attr.handled_access_fs, O_DIRECTORY);
    }

    allowBeneath(ruleset_fd, out_dir[0] != '\0' ? out_dir : "/",
                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE |
                     LANDLOCK_ACCESS_FS_TRUNCATE,
                 attr.handled_access_fs, O_DIRECTORY);

    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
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
