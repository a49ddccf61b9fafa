// Confining a run with Landlock (confine.cpp): the worker may read only
// its product (and the library's filter plugins and the libraries they
// load) and create and write files only beneath its output directory.
#include "confine_landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <hdf5.h>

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

namespace {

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

} // namespace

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
// have no_new_privs set.  Returns the Landlock version in force, 0 if none,
// with the step that failed and its error in *why (if not null).
int restrictPaths(const char *fname, const char *out_dir, unsigned flags, ConfineFailure *why)
{
    ConfineFailure failed = {"landlock_create_ruleset", 0};
    int iret = 0;
    long abi;
    int ruleset_fd = -1;
    RulesetAttr attr;
    const char *list;
    const uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

    abi = syscall(SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        failed.err = abi < 0 ? errno : 0;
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
        failed.err = errno;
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
                     LANDLOCK_ACCESS_FS_TRUNCATE |
                     ((flags & CONFINE_MAY_REMOVE) != 0 ? LANDLOCK_ACCESS_FS_REMOVE_FILE : 0),
                 attr.handled_access_fs, O_DIRECTORY);

    if (syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
        failed.step = "landlock_restrict_self";
        failed.err = errno;
        goto exit_func;
    }
    iret = (int)abi;
    failed.step = NULL;

exit_func:
    if (why != NULL) {
        *why = failed;
    }
    if (ruleset_fd >= 0) {
        close(ruleset_fd);
        ruleset_fd = -1;
    }
    return iret;
}
