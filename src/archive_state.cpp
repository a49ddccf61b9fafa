// The state an archive run keeps beside status.txt, in
// OUT_ROOT/.fts_cam_dump_all: the lock every run holds for its life, and
// the folder of claims (work/), cleared of claims left by runs that crashed.
#include "archive_state.h"

#include "status_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Files of the state folder.
#define LIVE_FILE "live"

#define WORK_DIR "work"

// Remove `name` in the folder `dir_fd`, and all it holds if it is a folder
// (symbolic links are removed, not followed).  Returns 0 or -1.
int removeTree(int dir_fd, const char *name)
{
    int iret = 0;
    int fd = -1;
    DIR *dir = NULL;
    struct dirent *ent;

    if (unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) {
        goto exit_func;
    }
    if (errno != EISDIR && errno != EPERM) {
        iret = -1;
        goto exit_func;
    }
    fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        iret = -1;
        goto exit_func;
    }
    dir = fdopendir(fd);
    if (dir == NULL) {
        close(fd);
        iret = -1;
        goto exit_func;
    }
    while ((ent = readdir(dir)) != NULL) {
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0 &&
            removeTree(dirfd(dir), ent->d_name) != 0) {
            iret = -1;
        }
    }
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        iret = -1;
    }

exit_func:
    if (dir != NULL) {
        closedir(dir);
        dir = NULL;
    }
    return iret;
}

// Make the folder of the first `len` bytes of `path` (relative to the
// folder `dir_fd`, or AT_FDCWD) and its missing parents.  Returns 0 or -1.
int makeFolders(int dir_fd, const char *path, size_t len)
{
    std::string p(path, len);
    size_t i;

    for (i = 1; i <= p.size(); i++) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (mkdirat(dir_fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
                return -1;
            }
        }
    }
    return 0;
}

// Open (making what is missing) OUT_ROOT and its state folder, and take
// the shared lock every run holds for its life.  A run that finds no other
// run holding it first removes the claims (work folders) left by runs that
// ended without removing theirs (a crash, a kill), with what they hold:
// no one can be extracting them, and the record says 40 of any product
// whose folder such a run may have replaced (journal.cpp).  Returns ARCH_OK
// or ARCH_FAILED after its message.
int openArchiveState(const char *out_root, ArchiveState *st)
{
    int iret = ARCH_OK;
    DIR *dir = NULL;
    struct dirent *ent;
    int fd = -1;

    st->root_fd = st->state_fd = st->work_fd = st->live_fd = -1;
    if (makeFolders(AT_FDCWD, out_root, strlen(out_root)) != 0) {
        fprintf(stderr, "fts_cam_dump_all: cannot make the output folder %s: %s.\n",
                quoteName(out_root, strlen(out_root), false).c_str(), strerror(errno));
        iret = ARCH_FAILED;
        goto exit_func;
    }
    st->root_fd = open(out_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (st->root_fd < 0 || (mkdirat(st->root_fd, STATE_DIR, 0777) != 0 && errno != EEXIST) ||
        (st->state_fd = openat(st->root_fd, STATE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
        (mkdirat(st->state_fd, WORK_DIR, 0777) != 0 && errno != EEXIST) ||
        (st->work_fd = openat(st->state_fd, WORK_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
        (st->live_fd = openat(st->state_fd, LIVE_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) < 0) {
        fprintf(stderr, "fts_cam_dump_all: cannot set up %s/%s: %s.\n",
                quoteName(out_root, strlen(out_root), false).c_str(), STATE_DIR, strerror(errno));
        iret = ARCH_FAILED;
        goto exit_func;
    }

    if (flock(st->live_fd, LOCK_EX | LOCK_NB) == 0) {
        fd = dup(st->work_fd);
        dir = fd < 0 ? NULL : fdopendir(fd);
        if (dir == NULL) {
            if (fd >= 0) {
                close(fd);
            }
        } else {
            while ((ent = readdir(dir)) != NULL) {
                if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) {
                    removeTree(st->work_fd, ent->d_name);
                }
            }
        }
    }
    while (flock(st->live_fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            fprintf(stderr, "fts_cam_dump_all: cannot lock %s/%s/%s: %s.\n",
                    quoteName(out_root, strlen(out_root), false).c_str(), STATE_DIR, LIVE_FILE,
                    strerror(errno));
            iret = ARCH_FAILED;
            goto exit_func;
        }
    }

exit_func:
    if (dir != NULL) {
        closedir(dir);
        dir = NULL;
    }
    if (iret != ARCH_OK) {
        closeArchiveState(st);
    }
    return iret;
}

// Open the state of `out_root` as it stands, for a dry run: what exists of
// OUT_ROOT, its state folder and its work folder, read-only (-1 for what
// does not exist), and whether another run holds it now (whose claims
// then stand).  Nothing is made, written or locked for longer than the
// look.  Returns ARCH_OK, or ARCH_FAILED after its message (OUT_ROOT in
// the way, say).
int peekArchiveState(const char *out_root, ArchiveState *st, bool *other_run)
{
    int iret = ARCH_OK;

    st->root_fd = st->state_fd = st->work_fd = st->live_fd = -1;
    *other_run = false;
    st->root_fd = open(out_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (st->root_fd < 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "fts_cam_dump_all: cannot read the output folder %s: %s.\n",
                    quoteName(out_root, strlen(out_root), false).c_str(), strerror(errno));
            iret = ARCH_FAILED;
        }
        goto exit_func;
    }
    st->state_fd = openat(st->root_fd, STATE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (st->state_fd < 0) {
        goto exit_func;
    }
    st->work_fd = openat(st->state_fd, WORK_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    st->live_fd = openat(st->state_fd, LIVE_FILE, O_RDONLY | O_CLOEXEC);
    if (st->live_fd >= 0) {
        if (flock(st->live_fd, LOCK_EX | LOCK_NB) == 0) {
            flock(st->live_fd, LOCK_UN);
        } else {
            *other_run = errno == EWOULDBLOCK;
        }
    }

exit_func:
    return iret;
}

// Close what openArchiveState opened; the run's lock goes with it.
void closeArchiveState(ArchiveState *st)
{
    int *fds[] = {&st->live_fd, &st->work_fd, &st->state_fd, &st->root_fd};
    size_t i;

    for (i = 0; i < sizeof(fds) / sizeof(fds[0]); i++) {
        if (*fds[i] >= 0) {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
}
