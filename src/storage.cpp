// How a dataset is stored in the product, and the product file itself:
// what the reading stage asks before it leaves a dataset's bytes in the
// product, and what the dump asks before it copies them from there.
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

// Read how the dataset is stored from its creation properties: layout,
// external raw-data files, filters (each recorded with its first client
// value, up to MAX_FILTERS) and, when chunked, the chunks' extents.
// Returns 0, or -1 when they cannot be read.
int examineStorage(hid_t sds_id, StorageInfo *info)
{
    int iret = 0;
    hid_t dcpl_id = -1;
    unsigned flags;
    size_t nvalues;
    unsigned values[1];
    unsigned config;
    char name[16];
    int i;

    memset(info, 0, sizeof(*info));
    dcpl_id = H5Dget_create_plist(sds_id);
    if (dcpl_id < 0) {
        iret = -1;
        goto exit_func;
    }
    info->layout = H5Pget_layout(dcpl_id);
    info->external = H5Pget_external_count(dcpl_id);
    info->nfilters = H5Pget_nfilters(dcpl_id);
    if (info->layout == H5D_LAYOUT_ERROR || info->external < 0 || info->nfilters < 0) {
        iret = -1;
        goto exit_func;
    }
    for (i = 0; i < info->nfilters && i < MAX_FILTERS; i++) {
        nvalues = 1;
        values[0] = 0;
        info->filter[i] = H5Pget_filter2(dcpl_id, (unsigned)i, &flags, &nvalues, values,
                                         sizeof(name), name, &config);
        if (info->filter[i] < 0) {
            iret = -1;
            goto exit_func;
        }
        info->filter_cd0[i] = nvalues > 0 ? values[0] : 0;
    }
    if (info->layout == H5D_CHUNKED) {
        info->chunk_rank = H5Pget_chunk(dcpl_id, MAX_RANK, info->chunk_dims);
        if (info->chunk_rank < 0) {
            iret = -1;
            goto exit_func;
        }
    }

exit_func:
    if (dcpl_id > 0) {
        H5Pclose(dcpl_id);
        dcpl_id = -1;
    }
    return iret;
}

// Whether the dataset keeps its elements in other files: external raw-data
// files, or a virtual dataset mapping other datasets.  A product could
// otherwise have any file the user may read copied into an image.
bool storedElsewhere(const StorageInfo *info)
{
#if H5_VERSION_GE(1, 10, 0)
    // Virtual datasets came with HDF5 1.10; older libraries cannot open them.
    if (info->layout == H5D_VIRTUAL) {
        return true;
    }
#endif
    return info->external != 0;
}

// Whether reading elements of this type with the type itself gives their
// bytes exactly as stored: fixed-size scalar classes.  References (which
// later library releases convert between file and memory forms) and
// compound or array types are not taken: they are loaded, as is anything
// that cannot be examined.
bool bytesAsStored(hid_t type_id)
{
    switch (H5Tget_class(type_id)) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_BITFIELD:
        case H5T_OPAQUE:
        case H5T_ENUM:
            return true;
        case H5T_STRING:
            return H5Tis_variable_str(type_id) == 0;
        default:
            return false;
    }
}

// Open a descriptor of the product file the library holds open as
// `file_id`, and its status in `*st`: the library's own descriptor,
// duplicated, so that bytes are read from the file the library checked even
// if its path is taken by another meanwhile.  Only the default POSIX driver
// keeps the product in one plain file.  Returns 0, or -1 (nothing open)
// when the product is not such a file or the descriptor cannot be had.
int productDescriptor(hid_t file_id, int *fd, struct stat *st)
{
    int iret = -1;
    hid_t fapl_id = -1;
    void *handle = NULL;
    int dup_fd = -1;

    fapl_id = H5Fget_access_plist(file_id);
    if (fapl_id < 0 || H5Pget_driver(fapl_id) != H5FD_SEC2 ||
        H5Fget_vfd_handle(file_id, fapl_id, &handle) < 0 || handle == NULL) {
        goto exit_func;
    }
    dup_fd = fcntl(*(int *)handle, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0 || fstat(dup_fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size < 0) {
        goto exit_func;
    }
    *fd = dup_fd;
    dup_fd = -1;
    iret = 0;

exit_func:
    if (dup_fd >= 0) {
        close(dup_fd);
        dup_fd = -1;
    }
    if (fapl_id > 0) {
        H5Pclose(fapl_id);
        fapl_id = -1;
    }
    return iret;
}

// Whether the change time of the product moved while its size and
// modification time did not (productUnchanged).
// Set by whichever thread checks (the dump's, in a dump with writers
// ahead; a copy by itself checks too).
static std::atomic<bool> g_status_changed(false);

// Whether the product file, whose bytes `src` still has to give, is as it
// was when the reading stage found them there: the same file (device and
// inode), size and modification time (to the nanosecond), and still in
// place (not removed, nor replaced by another file under its name, either
// of which leaves it with no link).  The change time is not compared: it
// also moves when only the file's status changes (a chmod, even to the
// same mode, a new hard link made by a backup or a deduplicating tool, an
// extended attribute set by an archive manager), which leaves its bytes as
// they were; where it moved, productStatusChanged says so afterwards.  So
// a rewrite that sets the modification time back (which whoever may write
// the file may do) is not found.
bool productUnchanged(const Dataset *src)
{
    struct stat st;
    const struct stat *was = &src->src_stat;
    bool same = fstat(src->src_fd, &st) == 0 && st.st_dev == was->st_dev &&
                st.st_ino == was->st_ino && st.st_size == was->st_size &&
                st.st_mtim.tv_sec == was->st_mtim.tv_sec &&
                st.st_mtim.tv_nsec == was->st_mtim.tv_nsec && st.st_nlink > 0;

    if (same &&
        (st.st_ctim.tv_sec != was->st_ctim.tv_sec || st.st_ctim.tv_nsec != was->st_ctim.tv_nsec)) {
        g_status_changed = true;
    }
    return same;
}

// Whether a check of productUnchanged found the product's change time
// moved, its size and modification time as they were.
bool productStatusChanged()
{
    return g_status_changed;
}
