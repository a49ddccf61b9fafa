// Finding and naming the products of an archive run (fts_cam_dump_all):
// products named on the command line, listed in a file, or found in
// folders; the output name of each; and the check that no two products
// would write to the same place.
#include "archive_list.h"

#include "archive_state.h"
#include "product_path.h"
#include "status_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Smallest mapping of an arena; it doubles as it fills.
#define ARENA_MIN ((size_t)1 << 16)

// Longest product name taken (a path the kernel would refuse anyway).
#define NAME_MAX_BYTES 65535

// An empty arena: nothing mapped yet.
static void initArena(Arena *a)
{
    a->base = NULL;
    a->used = 0;
    a->cap = 0;
}

// Take `size` bytes at the end of the arena, growing its mapping as needed;
// earlier pointers into it may move.  Returns the bytes, or NULL when no
// memory can be had.  The mapping is never passed on to a forked child.
static void *arenaTake(Arena *a, size_t size)
{
    void *iret = NULL;
    size_t cap = a->cap != 0 ? a->cap : ARENA_MIN;
    void *grown;

    if (size > SIZE_MAX / 2 - a->used) {
        goto exit_func;
    }
    while (cap - a->used < size) {
        cap *= 2;
    }
    if (cap != a->cap) {
        if (a->base == NULL) {
            grown = mmap(NULL, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        } else {
            grown = mremap(a->base, a->cap, cap, MREMAP_MAYMOVE);
        }
        if (grown == MAP_FAILED) {
            goto exit_func;
        }
        madvise(grown, cap, MADV_DONTFORK);
        a->base = (char *)grown;
        a->cap = cap;
    }
    iret = a->base + a->used;
    a->used += size;

exit_func:
    return iret;
}

// Unmap the arena and empty it.
static void releaseArena(Arena *a)
{
    if (a->base != NULL) {
        munmap(a->base, a->cap);
    }
    initArena(a);
}

// An empty list.
void initProductList(ProductList *list)
{
    initArena(&list->items);
    initArena(&list->text);
    list->count = 0;
}

// Release the list's memory and empty it.
void releaseProductList(ProductList *list)
{
    releaseArena(&list->items);
    releaseArena(&list->text);
    list->count = 0;
}

// The product at index `i` (below the count).
ArchProduct *productAt(const ProductList *list, size_t i)
{
    return (ArchProduct *)list->items.base + i;
}

// The product's name, NUL-terminated.
const char *productName(const ProductList *list, const ArchProduct *p)
{
    return list->text.base + p->name;
}

// Length of the output name of `name` from byte `base_len` on (the part
// below the folder it was found in, or its file name): all of it less the
// extension, which is the last `.` of the last component and what follows,
// unless that dot begins the component (".h5" keeps its name).
size_t outputNameLength(const char *name, size_t base_len)
{
    size_t len = strlen(name);
    size_t last = len;
    size_t i;

    for (i = len; i > base_len; i--) {
        if (name[i - 1] == '/') {
            break;
        }
    }
    // Component [i, len): its last dot, if not its first byte.
    for (size_t j = len; j > i + 1; j--) {
        if (name[j - 1] == '.') {
            last = j - 1;
            break;
        }
    }
    return last - base_len;
}

// Add a product named by `name_len` bytes at `name` (its status.txt name),
// whose output name derives from the bytes from `base_len` on, with the
// status `st` gave it.  Returns ARCH_OK or ARCH_NO_MEMORY (or ARCH_BAD_INPUT
// for a name too long to be kept), after its message.
int addProduct(ProductList *list, const char *name, size_t name_len, size_t base_len, int from,
               const struct stat *st)
{
    int iret = ARCH_OK;
    ArchProduct *p;
    char *text;
    size_t text_at = list->text.used;

    if (name_len > NAME_MAX_BYTES) {
        fprintf(stderr, "fts_cam_dump_all: a product name of %zu bytes is too long.\n", name_len);
        iret = ARCH_BAD_INPUT;
        goto exit_func;
    }
    text = (char *)arenaTake(&list->text, name_len + 1);
    p = text == NULL ? NULL : (ArchProduct *)arenaTake(&list->items, sizeof(ArchProduct));
    if (p == NULL) {
        fprintf(stderr, "fts_cam_dump_all: no memory for the list of products.\n");
        iret = ARCH_NO_MEMORY;
        goto exit_func;
    }
    memcpy(text, name, name_len);
    text[name_len] = '\0';
    memset(p, 0, sizeof(*p));
    p->name = text_at;
    p->name_len = (uint16_t)name_len;
    p->out_start = (uint16_t)base_len;
    p->out_len = (uint16_t)outputNameLength(text, base_len);
    p->status = -1;
    p->size = st->st_size;
    p->mtime_sec = st->st_mtim.tv_sec;
    p->mtime_nsec = (int32_t)st->st_mtim.tv_nsec;
    p->ino = st->st_ino;
    p->state = PRODUCT_PENDING;
    p->from = (uint8_t)from;
    list->count++;

exit_func:
    return iret;
}

// Note in *g that `path` (`len` bytes) was passed over, and why.
static void passOver(Gathered *g, const char *path, size_t len, int why, int err)
{
    if (why == PASSED_NOT_HDF5) {
        if (g->not_hdf5 == 0) {
            g->first_not_hdf5.assign(path, len);
        }
        g->not_hdf5++;
    }
    if (why == PASSED_UNREADABLE || why == PASSED_MISSING) {
        g->unreachable++;
    }
    if (g->keep_all) {
        g->passed.push_back(PassedOver{std::string(path, len), why, err});
    }
}

// Whether the file `name` in the folder `dir_fd` is an HDF5 file: its
// format's signature at offset 0, 512, 1024, 2048 and so on, as the HDF5
// library looks for it (a user block may come before it).  Returns 1 or 0,
// or -1 when it cannot be read (then it is for the library to tell).
static int isHdf5File(int dir_fd, const char *name)
{
    static const char signature[8] = {'\211', 'H', 'D', 'F', '\r', '\n', '\032', '\n'};
    char buf[8];
    struct stat st;
    uint64_t at;
    ssize_t n;
    int iret = 0;
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        iret = -1;
        goto exit_func;
    }
    for (at = 0; at + sizeof(buf) <= (uint64_t)st.st_size; at = at == 0 ? 512 : at * 2) {
        do {
            n = pread(fd, buf, sizeof(buf), (off_t)at);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            iret = -1;
            goto exit_func;
        }
        if (n == (ssize_t)sizeof(buf) && memcmp(buf, signature, sizeof(buf)) == 0) {
            iret = 1;
            goto exit_func;
        }
    }

exit_func:
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    return iret;
}

// Whether `name` matches one of the `n` patterns (as find -name).
static bool matchesAny(const char *name, const char *const *patterns, int n)
{
    int i;

    for (i = 0; i < n; i++) {
        if (fnmatch(patterns[i], name, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The start of the last component of `path` (its file name).
static size_t fileNameStart(const char *path, size_t len)
{
    while (len > 0 && path[len - 1] != '/') {
        len--;
    }
    return len;
}

// Where the part of `path` below the folder `base` starts, as if the
// product had been found in that folder: after the folder's path as given
// (less trailing slashes) and a slash.  Returns 0 when the path does not
// begin so, or ends there.  Symbolic links are not resolved.
static size_t belowBase(const char *path, size_t len, const char *base)
{
    size_t blen = strlen(base);

    while (blen > 1 && base[blen - 1] == '/') {
        blen--;
    }
    if (blen == 1 && base[0] == '/') {
        blen = 0;
    }
    if (len <= blen + 1 || memcmp(path, base, blen) != 0 || path[blen] != '/') {
        return 0;
    }
    return blen + 1;
}

// Add the product at `path`, named on the command line or listed: it must
// be a regular file (symbolic links followed); its output name is its file
// name less the extension, or with `base` (non-null), its path below that
// folder less the extension, as if found there.  A listed path that does
// not exist or cannot be reached is passed over, noted in *g (if not
// null), after a line that says so.  Returns ARCH_OK, or ARCH_BAD_INPUT
// after a line naming the path and what is wrong, or ARCH_NO_MEMORY.
int addNamedPath(ProductList *list, const char *path, int from, const char *base, Gathered *g)
{
    int iret = ARCH_OK;
    struct stat st;
    size_t len = strlen(path);
    size_t start = fileNameStart(path, len);
    int err;

    if (base != NULL) {
        start = belowBase(path, len, base);
        if (start == 0) {
            fprintf(stderr, "fts_cam_dump_all: %s does not lie below %s.\n",
                    quoteName(path, len, false).c_str(),
                    quoteName(base, strlen(base), false).c_str());
            iret = ARCH_BAD_INPUT;
            goto exit_func;
        }
    }
    if (stat(path, &st) != 0) {
        err = errno;
        // A listed path that is gone (a catalogue gone stale) or cannot be
        // reached is passed over; one named on the command line is refused.
        if (from == FROM_LIST && g != NULL &&
            (err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP)) {
            if (!g->quiet) {
                fprintf(stderr, "fts_cam_dump_all: %s: %s; passed over.\n",
                        quoteName(path, len, false).c_str(), strerror(err));
            }
            passOver(g, path, len, PASSED_MISSING, err);
            goto exit_func;
        }
        fprintf(stderr, "fts_cam_dump_all: %s: %s.\n", quoteName(path, len, false).c_str(),
                strerror(err));
        iret = ARCH_BAD_INPUT;
        goto exit_func;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "fts_cam_dump_all: %s: not a regular file.\n",
                quoteName(path, len, false).c_str());
        iret = ARCH_BAD_INPUT;
        goto exit_func;
    }
    iret = addProduct(list, path, len, start, from, &st);

exit_func:
    return iret;
}

// Walk the folder open at `dir_fd`, whose path is the `len` bytes of
// `path` (a buffer of PATH_BUFFER bytes that the walk extends and restores),
// adding every regular file whose name contains the marker and `rules`
// let through, and that is an HDF5 file, at any depth.  Symbolic links are
// not followed, nor are other file systems' folders treated otherwise.  A
// folder that holds the state of fts_cam_dump_all (an output root) or
// that `rules` leave out is passed over, and so is one that cannot be read
// (with a line on standard error); what is passed over is noted in *g.
// `base_len` is where names below the folder given start.  Returns ARCH_OK
// or the first failure, after its message.
#define PATH_BUFFER 65536
static int walkFolder(ProductList *list, int dir_fd, char *path, size_t len, size_t base_len,
                      const struct stat *skip, const WalkRules *rules, Gathered *g, size_t *found)
{
    int iret = ARCH_OK;
    DIR *dir = NULL;
    struct dirent *ent;
    struct stat st;
    size_t name_len;
    int sub_fd = -1;
    bool is_dir;
    bool is_reg;
    int hdf5;
    int err;

    if (fstatat(dir_fd, STATE_DIR, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        close(dir_fd);
        if (!g->quiet) {
            fprintf(stderr,
                    "fts_cam_dump_all: %s holds the state of fts_cam_dump_all (it is an output "
                    "root); passed over.\n",
                    quoteName(path, len, false).c_str());
        }
        passOver(g, path, len, PASSED_STATE, 0);
        goto exit_func;
    }
    dir = fdopendir(dir_fd);
    if (dir == NULL) {
        err = errno;
        passOver(g, path, len, PASSED_UNREADABLE, err);
        if (!g->quiet) {
            fprintf(stderr, "fts_cam_dump_all: %s: %s; passed over.\n",
                    quoteName(path, len, false).c_str(), strerror(err));
        }
        close(dir_fd);
        goto exit_func;
    }
    for (;;) {
        errno = 0;
        ent = readdir(dir);
        if (ent == NULL) {
            if (errno != 0) {
                err = errno;
                passOver(g, path, len, PASSED_UNREADABLE, err);
                if (!g->quiet) {
                    fprintf(stderr, "fts_cam_dump_all: %s: %s; the rest of it passed over.\n",
                            quoteName(path, len, false).c_str(), strerror(err));
                }
            }
            break;
        }
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
            continue;
        }
        name_len = strlen(ent->d_name);
        if (len + 1 + name_len >= PATH_BUFFER) {
            if (!g->quiet) {
                fprintf(stderr, "fts_cam_dump_all: a path below %s is too long.\n",
                        quoteName(path, len, false).c_str());
            }
            iret = ARCH_BAD_INPUT;
            goto exit_func;
        }
        is_dir = ent->d_type == DT_DIR;
        is_reg = ent->d_type == DT_REG;
        if (ent->d_type == DT_UNKNOWN) {
            if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            is_dir = S_ISDIR(st.st_mode);
            is_reg = S_ISREG(st.st_mode);
        }
        if (!is_dir && !(is_reg && strstr(ent->d_name, PRODUCT_MARKER) != NULL)) {
            continue;
        }
        // path + "/" + name; a folder given as "/" has its slash already.
        size_t at = len;
        if (len == 0 || path[len - 1] != '/') {
            path[at++] = '/';
        }
        memcpy(path + at, ent->d_name, name_len + 1);
        // --exclude leaves out files and folders; --name narrows the files.
        if (matchesAny(ent->d_name, rules->excludes, rules->nexcludes) ||
            (!is_dir && rules->nnames != 0 &&
             !matchesAny(ent->d_name, rules->names, rules->nnames))) {
            passOver(g, path, at + name_len, PASSED_RULES, 0);
            path[len] = '\0';
            continue;
        }
        if (is_dir) {
            sub_fd =
                openat(dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub_fd < 0) {
                err = errno;
                passOver(g, path, at + name_len, PASSED_UNREADABLE, err);
                if (!g->quiet) {
                    fprintf(stderr, "fts_cam_dump_all: %s: %s; passed over.\n",
                            quoteName(path, at + name_len, false).c_str(), strerror(err));
                }
            } else if (skip != NULL && fstat(sub_fd, &st) == 0 && st.st_dev == skip->st_dev &&
                       st.st_ino == skip->st_ino) {
                close(sub_fd);
            } else {
                iret =
                    walkFolder(list, sub_fd, path, at + name_len, base_len, skip, rules, g, found);
            }
            sub_fd = -1;
        } else if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(st.st_mode)) {
            hdf5 = isHdf5File(dirfd(dir), ent->d_name);
            if (hdf5 == 0) {
                passOver(g, path, at + name_len, PASSED_NOT_HDF5, 0);
            } else {
                iret = addProduct(list, path, at + name_len, base_len, FROM_FOLDER, &st);
                (*found)++;
            }
        }
        path[len] = '\0';
        if (iret != ARCH_OK || (g->first_only && *found > 0)) {
            goto exit_func;
        }
    }

exit_func:
    if (dir != NULL) {
        closedir(dir);
        dir = NULL;
    }
    return iret;
}

// Add the products found in `folder` (walkFolder, with `rules`): named by
// the folder's path as given (less trailing slashes), a slash and the path
// below it; their output names are their paths below the folder, or with
// `base` (non-null), below that folder, as a run over it would name them
// (the folder must then lie below it, or be it).  The folder `skip`
// (OUT_ROOT, whose logs have the marker in their names) is passed over, if
// it exists.  What is passed over is noted in *g.  Sets *found to the
// number of products.  Returns ARCH_OK or the first failure, after its
// message.
int addFolder(ProductList *list, const char *folder, const char *skip, const char *base,
              const WalkRules *rules, Gathered *g, size_t *found)
{
    int iret = ARCH_OK;
    char *path = NULL;
    size_t len = strlen(folder);
    size_t base_len;
    size_t blen;
    int fd = -1;
    struct stat skip_st;
    bool have_skip;
    int err;

    *found = 0;
    while (len > 1 && folder[len - 1] == '/') {
        len--;
    }
    path = (char *)malloc(PATH_BUFFER);
    if (path == NULL) {
        fprintf(stderr, "fts_cam_dump_all: no memory for the list of products.\n");
        iret = ARCH_NO_MEMORY;
        goto exit_func;
    }
    if (len >= PATH_BUFFER) {
        fprintf(stderr, "fts_cam_dump_all: the folder path %s is too long.\n",
                quoteName(folder, strlen(folder), false).c_str());
        iret = ARCH_BAD_INPUT;
        goto exit_func;
    }
    memcpy(path, folder, len);
    path[len] = '\0';
    // Names below the folder start after its path and the slash; with a
    // base, after the base's path and the slash.
    base_len = len == 1 && path[0] == '/' ? 1 : len + 1;
    if (base != NULL) {
        blen = strlen(base);
        while (blen > 1 && base[blen - 1] == '/') {
            blen--;
        }
        if (!(blen == len && memcmp(base, path, len) == 0)) {
            base_len = belowBase(path, len, base);
            if (base_len == 0) {
                fprintf(stderr, "fts_cam_dump_all: %s does not lie below %s.\n",
                        quoteName(path, len, false).c_str(),
                        quoteName(base, strlen(base), false).c_str());
                iret = ARCH_BAD_INPUT;
                goto exit_func;
            }
        }
    }
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        passOver(g, path, len, PASSED_UNREADABLE, err);
        if (!g->quiet) {
            fprintf(stderr, "fts_cam_dump_all: %s: %s; passed over.\n",
                    quoteName(path, len, false).c_str(), strerror(err));
        }
        goto exit_func;
    }
    have_skip = skip != NULL && stat(skip, &skip_st) == 0;
    iret = walkFolder(list, fd, path, len, base_len, have_skip ? &skip_st : NULL, rules, g, found);
    fd = -1;

exit_func:
    free(path);
    path = NULL;
    return iret;
}

// Say on standard error how many files with the marker were passed over
// as not HDF5 files, with the first of them, if any were.
void tellPassedOver(const Gathered *g)
{
    std::string first = quoteName(g->first_not_hdf5.data(), g->first_not_hdf5.size(), false);

    if (g->not_hdf5 == 1) {
        fprintf(stderr,
                "fts_cam_dump_all: 1 file with the marker is not an HDF5 file and was passed "
                "over: %s.\n",
                first.c_str());
    } else if (g->not_hdf5 > 1) {
        fprintf(stderr,
                "fts_cam_dump_all: %zu files with the marker are not HDF5 files and were "
                "passed "
                "over, such as %s.\n",
                g->not_hdf5, first.c_str());
    }
}

// Add the products listed in `from` ("-": standard input), one path per
// line, or NUL-separated with `null_separated`.  Empty entries are passed
// over.  Every listed path that is not a regular file is reported; then
// ARCH_BAD_INPUT is returned, else ARCH_OK (or a failure to read the list,
// after its message).  `base` and `g` are addNamedPath's: a listed path
// that is gone is passed over.
int readProductList(ProductList *list, const char *from, bool null_separated, const char *base,
                    Gathered *g)
{
    int iret = ARCH_OK;
    FILE *fp = NULL;
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    int ret;
    bool use_stdin = strcmp(from, "-") == 0;

    fp = use_stdin ? stdin : fopen(from, "r");
    if (fp == NULL) {
        fprintf(stderr, "fts_cam_dump_all: %s: %s.\n", quoteName(from, strlen(from), false).c_str(),
                strerror(errno));
        iret = ARCH_BAD_INPUT;
        goto exit_func;
    }
    while ((n = getdelim(&line, &cap, null_separated ? '\0' : '\n', fp)) > 0) {
        if (line[n - 1] == (null_separated ? '\0' : '\n')) {
            line[--n] = '\0';
        }
        if (n == 0) {
            continue;
        }
        if (!null_separated && memchr(line, '\0', (size_t)n) != NULL) {
            fprintf(stderr,
                    "fts_cam_dump_all: %s holds a NUL byte; give NUL-separated lists "
                    "with -0.\n",
                    use_stdin ? "the list on standard input" : from);
            iret = ARCH_BAD_INPUT;
            goto exit_func;
        }
        ret = addNamedPath(list, line, FROM_LIST, base, g);
        if (ret == ARCH_NO_MEMORY) {
            iret = ret;
            goto exit_func;
        }
        if (ret != ARCH_OK) {
            iret = ret;
        }
    }
    if (ferror(fp)) {
        fprintf(stderr, "fts_cam_dump_all: reading %s failed.\n",
                use_stdin ? "the list on standard input" : from);
        iret = ARCH_BAD_INPUT;
        goto exit_func;
    }

exit_func:
    free(line);
    line = NULL;
    if (fp != NULL && !use_stdin) {
        fclose(fp);
        fp = NULL;
    }
    return iret;
}

// Sort the products by name, byte by byte, and drop repeats of a name with
// the same output name (a product listed twice, say).  A name given twice
// with two output names (named and also found in a folder) is refused, as
// its status would have two lines (and marked PRODUCT_REFUSED).  Returns
// ARCH_OK or ARCH_CONFLICT.
int sortProducts(ProductList *list)
{
    int iret = ARCH_OK;
    ArchProduct *items = productAt(list, 0);
    const char *text = list->text.base;
    size_t kept = 0;
    size_t i;

    if (list->count == 0) {
        return ARCH_OK;
    }
    std::sort(items, items + list->count, [text](const ArchProduct &a, const ArchProduct &b) {
        int c = strcmp(text + a.name, text + b.name);
        return c != 0 ? c < 0 : a.out_start < b.out_start;
    });
    for (i = 0; i < list->count; i++) {
        if (kept > 0 && strcmp(text + items[kept - 1].name, text + items[i].name) == 0) {
            if (items[kept - 1].out_len != items[i].out_len ||
                memcmp(text + items[kept - 1].name + items[kept - 1].out_start,
                       text + items[i].name + items[i].out_start, items[i].out_len) != 0) {
                fprintf(
                    stderr,
                    "fts_cam_dump_all: %s is given twice, with the output names %s and "
                    "%s.\n",
                    quoteName(text + items[i].name, items[i].name_len, false).c_str(),
                    quoteName(text + items[kept - 1].name + items[kept - 1].out_start,
                              items[kept - 1].out_len, false)
                        .c_str(),
                    quoteName(text + items[i].name + items[i].out_start, items[i].out_len, false)
                        .c_str());
                items[kept - 1].state = PRODUCT_REFUSED;
                iret = ARCH_CONFLICT;
            }
            continue;
        }
        items[kept++] = items[i];
    }
    list->count = kept;
    return iret;
}

// Compare two output paths as paths: byte by byte, with '/' below every
// other byte, so that everything below a folder sorts right after it.
static int comparePaths(const char *a, size_t alen, const char *b, size_t blen)
{
    size_t i;
    unsigned char ca;
    unsigned char cb;

    for (i = 0; i < alen && i < blen; i++) {
        ca = (unsigned char)a[i];
        cb = (unsigned char)b[i];
        if (ca != cb) {
            return (ca == '/' ? 0 : ca + 1) < (cb == '/' ? 0 : cb + 1) ? -1 : 1;
        }
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

// The output name of product `i`, and its length.
static const char *outName(const ProductList *list, uint32_t i, size_t *len)
{
    const ArchProduct *p = productAt(list, i);

    *len = p->out_len;
    return productName(list, p) + p->out_start;
}

// Whether `path` (`len` bytes) is `dir` or lies below it.
static bool atOrBelow(const char *path, size_t len, const char *dir, size_t dir_len)
{
    return len >= dir_len && memcmp(path, dir, dir_len) == 0 &&
           (len == dir_len || path[dir_len] == '/');
}

// Name two products whose outputs meet: `a`'s output `at` and `b`'s `bt`,
// which is the same path or lies inside it.
static void reportShared(const ProductList *list, uint32_t a, const std::string &at, uint32_t b,
                         const std::string &bt, const char *out_root)
{
    ArchProduct *p = productAt(list, a);
    ArchProduct *q = productAt(list, b);
    std::string pa = std::string(out_root) + "/" + at;

    p->state = PRODUCT_REFUSED;
    q->state = PRODUCT_REFUSED;
    std::string pb = std::string(out_root) + "/" + bt;

    if (at == bt) {
        fprintf(stderr, "fts_cam_dump_all: %s and %s would share the output %s.\n",
                quoteName(productName(list, p), p->name_len, false).c_str(),
                quoteName(productName(list, q), q->name_len, false).c_str(),
                quoteName(pa.data(), pa.size(), false).c_str());
    } else {
        fprintf(stderr,
                "fts_cam_dump_all: %s and %s would share an output folder: %s lies inside "
                "%s.\n",
                quoteName(productName(list, p), p->name_len, false).c_str(),
                quoteName(productName(list, q), q->name_len, false).c_str(),
                quoteName(pb.data(), pb.size(), false).c_str(),
                quoteName(pa.data(), pa.size(), false).c_str());
    }
}

// Whether the output name is one the command cannot write: a component
// that is empty, "." or ".." (a path named below --base may hold them),
// status.txt, or the command's state folder.
static bool reservedName(const char *out, size_t len)
{
    size_t first = 0;
    size_t start = 0;
    size_t end;

    while (first < len && out[first] != '/') {
        first++;
    }
    for (end = 0; end <= len; end++) {
        if (end < len && out[end] != '/') {
            continue;
        }
        if (end == start || (end - start == 1 && out[start] == '.') ||
            (end - start == 2 && out[start] == '.' && out[start + 1] == '.')) {
            return true;
        }
        start = end + 1;
    }
    return (len == strlen(STATUS_FILE) && memcmp(out, STATUS_FILE, len) == 0) ||
           (first == strlen(STATE_DIR) && memcmp(out, STATE_DIR, first) == 0);
}

// Check, before anything runs, that no two products of the (sorted) list
// would write to the same place below `out_root`: no output folder or log
// the same as another's or inside another's folder, and no output name the
// command keeps for itself.  Every such pair is named, and its products
// marked PRODUCT_REFUSED.  The products are
// sorted by output name as paths (an index of 4 bytes each), so that a
// folder and everything inside it come together; each log is looked up
// among the folders.  Returns ARCH_OK, ARCH_CONFLICT or ARCH_NO_MEMORY.
int checkOutputPaths(const ProductList *list, const char *out_root)
{
    int iret = ARCH_OK;
    Arena index;
    uint32_t *order;
    size_t i;
    size_t lo;
    size_t hi;
    size_t mid;
    size_t alen;
    size_t blen;
    const char *a;
    const char *b;
    const ArchProduct *p;
    std::string log;

    initArena(&index);
    order = (uint32_t *)arenaTake(&index, list->count * sizeof(uint32_t) + 1);
    if (order == NULL) {
        fprintf(stderr, "fts_cam_dump_all: no memory for the list of products.\n");
        iret = ARCH_NO_MEMORY;
        goto exit_func;
    }
    for (i = 0; i < list->count; i++) {
        p = productAt(list, i);
        if (reservedName(productName(list, p) + p->out_start, p->out_len)) {
            fprintf(stderr,
                    "fts_cam_dump_all: %s cannot be extracted: its output name %s is not one "
                    "the "
                    "command can write.\n",
                    quoteName(productName(list, p), p->name_len, false).c_str(),
                    quoteName(productName(list, p) + p->out_start, p->out_len, false).c_str());
            productAt(list, i)->state = PRODUCT_REFUSED;
            iret = ARCH_CONFLICT;
        }
        order[i] = (uint32_t)i;
    }
    std::sort(order, order + list->count, [list](uint32_t x, uint32_t y) {
        size_t xl;
        size_t yl;
        const char *xs = outName(list, x, &xl);
        const char *ys = outName(list, y, &yl);
        return comparePaths(xs, xl, ys, yl) < 0;
    });

    // Folders: the same, or one inside the one before it.
    for (i = 0; i + 1 < list->count; i++) {
        a = outName(list, order[i], &alen);
        b = outName(list, order[i + 1], &blen);
        if (atOrBelow(b, blen, a, alen)) {
            reportShared(list, order[i], std::string(a, alen), order[i + 1], std::string(b, blen),
                         out_root);
            iret = ARCH_CONFLICT;
        }
    }
    // Logs: the first folder not below the log's path; a folder at or
    // inside it meets it.
    for (i = 0; i < list->count; i++) {
        a = outName(list, (uint32_t)i, &alen);
        log.assign(a, alen);
        log += ".log";
        lo = 0;
        hi = list->count;
        while (lo < hi) {
            mid = lo + (hi - lo) / 2;
            b = outName(list, order[mid], &blen);
            if (comparePaths(b, blen, log.data(), log.size()) < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < list->count) {
            b = outName(list, order[lo], &blen);
            if (atOrBelow(b, blen, log.data(), log.size())) {
                reportShared(list, (uint32_t)i, log, order[lo], std::string(b, blen), out_root);
                iret = ARCH_CONFLICT;
            }
        }
    }

exit_func:
    releaseArena(&index);
    return iret;
}
