// The reading stage: load the four datasets of a product into g_fts.
#include "read_fts_dataset.h"

#include "output.h"
#include "storage.h"
#include "stream_chunks.h"
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// One row of the dataset table: where a dataset lies in the product, which
// record receives it, and how it is read (READ_INT32: the dump takes its
// elements as native 32-bit signed integers, so they must be stored exactly
// that way; READ_IN_PLACE: the dump only copies its bytes out, so where they
// lie contiguously in the product they are left there).
struct SdsRow {
    const char *sds_name;
    Dataset *dest;
    unsigned flags;
};

} // namespace

static const SdsRow t_sds_list[] = {
    {"/exposureAttribute/numPoints", &g_fts.numPoints, READ_INT32},
    {"/CAM/data_CAM", &g_fts.data_CAM, READ_IN_PLACE},
    {"/CAM/fileSize_CAM", &g_fts.fileSize_CAM, READ_INT32},
    {"/CAM/time_CAM", &g_fts.time_CAM, 0},
    {NULL, NULL, 0},
};

// Largest element whose first and last instances are read through the
// library to check a stream left in the product; streams of larger elements
// are loaded.
#define MAX_CHECKED_ELEMENT 4096

// Open the product read-only and load every dataset of the table in order,
// stopping at the first failure.  Whatever was loaded stays in g_fts.
// Returns 0 or a READ_ code.  An integer dataset stored another way is
// named by readDataset's own line, to which the stage adds none.
int read_fts_dataset(const char *fname)
{
    int iret = 0;
    hid_t file_id = -1;
    const SdsRow *row;
    int ret;

    file_id = H5Fopen(fname, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file_id < 0) {
        errorf("[ERROR] H5Fopen() failure.\n");
        iret = READ_OPEN_FAILED;
        goto exit_func;
    }

    for (row = t_sds_list; row->sds_name != NULL; row++) {
        ret = readDataset(file_id, row->sds_name, row->dest, row->flags);
        if (ret == DS_NOT_INT32) {
            iret = READ_NOT_INT32;
            goto exit_func;
        }
        if (ret != 0) {
            errorf("[ERROR] readDataset(\"%s\") failure.\n", row->sds_name);
            iret = READ_DATASET_FAILED;
            goto exit_func;
        }
    }

exit_func:
    if (file_id > 0) {
        if (H5Fclose(file_id) < 0 && iret == 0) {
            errorf("[ERROR] H5Fclose() failure.\n");
            iret = READ_CLOSE_FAILED;
        }
        file_id = -1;
    }
    return iret;
}

// External links would lead the reader into another file named by the
// product: refuse every one of them.
static herr_t denyExternalLink(const char *parent_file_name, const char *parent_group_name,
                               const char *child_file_name, const char *child_object_name,
                               unsigned *acc_flags, hid_t fapl_id, void *op_data)
{
    (void)parent_file_name;
    (void)parent_group_name;
    (void)child_file_name;
    (void)child_object_name;
    (void)acc_flags;
    (void)fapl_id;
    (void)op_data;
    return -1;
}

// Read through the library the element at `coord` (ignored for a scalar
// dataspace) into `buf`, and the same number of bytes of the product at
// `pos` into `file_buf`.  Returns 0 (both read), DS_READ_FAILED (the library refused, as
// its read of the whole dataset would) or LOAD_INSTEAD (the product could
// not be read there).
static int readElementTwice(hid_t sds_id, hid_t type_id, hid_t fsp_id, const hsize_t *coord, int fd,
                            uint64_t pos, size_t esize, unsigned char *buf, unsigned char *file_buf)
{
    int iret = 0;
    hid_t sel_id = -1;
    hid_t msp_id = -1;
    herr_t status;

    if (H5Sget_simple_extent_ndims(fsp_id) == 0) {
        status = H5Dread(sds_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
    } else {
        sel_id = H5Scopy(fsp_id);
        msp_id = H5Screate(H5S_SCALAR);
        if (sel_id < 0 || msp_id < 0 || H5Sselect_elements(sel_id, H5S_SELECT_SET, 1, coord) < 0) {
            iret = LOAD_INSTEAD;
            goto exit_func;
        }
        status = H5Dread(sds_id, type_id, msp_id, sel_id, H5P_DEFAULT, buf);
    }
    if (status < 0) {
        errorf("ERROR: H5Dread function failure.\n");
        iret = DS_READ_FAILED;
        goto exit_func;
    }
    if (pread(fd, file_buf, esize, (off_t)pos) != (ssize_t)esize) {
        iret = LOAD_INSTEAD;
        goto exit_func;
    }

exit_func:
    if (msp_id > 0) {
        H5Sclose(msp_id);
        msp_id = -1;
    }
    if (sel_id > 0) {
        H5Sclose(sel_id);
        sel_id = -1;
    }
    return iret;
}

// Leave the bytes of a dataset of `memsz` bytes in the product when they lie
// there contiguously, exactly as stored: record in `dest` where they begin,
// and keep a descriptor of the product open for the dump to copy them from.
// The image stream then never has to be held in memory, and the dump copies
// it into the image files inside the kernel.
//
// What makes the bytes at the recorded place the dataset's is, together:
// a type read as stored (bytesAsStored); one block in the product itself
// (contiguous layout, no filters, no external files: `storage`); storage
// allocated in full, as the library says (its space status, and a storage
// size equal to the dataset's: a dataset never written reads as fill
// values, whatever lies anywhere in the file, and its address is the
// undefined one, which plus a user block's size wraps round to a small
// offset that looks defined); an offset past the user block, with the
// whole stream inside the file (compared without a sum that could wrap);
// and the default POSIX driver, which keeps the product in one plain file.
//
// Whatever would make the library's read of the whole dataset fail must
// fail here too, before any image is written.  The file was checked at its
// opening not to be shorter than the size it declares; the library now
// reads the first and last element, which it refuses past that size (or
// past any address it can handle), and these must be the very bytes found
// at the recorded place, or the dataset is loaded instead.  This check
// mirrors the library's refusals; it cannot tell where the bytes lie (a
// fill value of 0 meets zero bytes anywhere).  The descriptor is the
// library's own open file, duplicated, so that the bytes come from the file
// that was checked even if its path is taken by another meanwhile.
//
// Returns 0 (left in the product), DS_READ_FAILED (the library refused the
// read) or LOAD_INSTEAD (stored otherwise, empty, or anything here could
// not be established: the dataset is to be loaded as usual).
static int locateInProduct(hid_t file_id, hid_t sds_id, hid_t type_id, hid_t fsp_id, hsize_t memsz,
                           const StorageInfo *storage, Dataset *dest)
{
    int iret = LOAD_INSTEAD;
    hid_t fcpl_id = -1;
    int fd = -1;
    H5D_space_status_t space = H5D_SPACE_STATUS_ERROR;
    hsize_t userblock = 0;
    haddr_t offset;
    size_t esize;
    struct stat st;
    hsize_t coord[MAX_RANK];
    int rank;
    int i;
    unsigned char lib_first[MAX_CHECKED_ELEMENT];
    unsigned char file_first[MAX_CHECKED_ELEMENT];
    unsigned char lib_last[MAX_CHECKED_ELEMENT];
    unsigned char file_last[MAX_CHECKED_ELEMENT];

    esize = H5Tget_size(type_id);
    if (memsz == 0 || esize == 0 || esize > MAX_CHECKED_ELEMENT || !bytesAsStored(type_id)) {
        goto exit_func;
    }
    if (storage->layout != H5D_CONTIGUOUS || storage->external != 0 || storage->nfilters != 0) {
        goto exit_func;
    }
    if (H5Dget_space_status(sds_id, &space) < 0 || space != H5D_SPACE_STATUS_ALLOCATED ||
        H5Dget_storage_size(sds_id) != memsz) {
        goto exit_func;
    }
    // An absolute position in the file, user block included.
    fcpl_id = H5Fget_create_plist(file_id);
    offset = H5Dget_offset(sds_id);
    if (fcpl_id < 0 || H5Pget_userblock(fcpl_id, &userblock) < 0 || offset == HADDR_UNDEF ||
        offset < userblock) {
        goto exit_func;
    }

    if (productDescriptor(file_id, &fd, &st) != 0 || (uint64_t)st.st_size < memsz ||
        offset > (uint64_t)st.st_size - memsz) {
        goto exit_func;
    }

    rank = H5Sget_simple_extent_ndims(fsp_id);
    for (i = 0; i < rank; i++) {
        coord[i] = 0;
    }
    iret =
        readElementTwice(sds_id, type_id, fsp_id, coord, fd, offset, esize, lib_first, file_first);
    if (iret != 0) {
        goto exit_func;
    }
    for (i = 0; i < rank; i++) {
        coord[i] = dest->dim_size[i] - 1;
    }
    iret = readElementTwice(sds_id, type_id, fsp_id, coord, fd, offset + memsz - esize, esize,
                            lib_last, file_last);
    if (iret != 0) {
        goto exit_func;
    }
    if (memcmp(lib_first, file_first, esize) != 0 || memcmp(lib_last, file_last, esize) != 0) {
        iret = LOAD_INSTEAD;
        goto exit_func;
    }

    dest->memsz = memsz;
    dest->src_offset = offset;
    dest->src_stat = st;
    dest->src_fd = fd;
    fd = -1;

exit_func:
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (fcpl_id > 0) {
        H5Pclose(fcpl_id);
        fcpl_id = -1;
    }
    return iret;
}

// Load the dataset at `sds_name` into `dest`, with its stored type as the
// memory type so that nothing is converted.  With READ_INT32 it must be
// stored as native 32-bit signed integers.  With READ_IN_PLACE its bytes are
// left in the product where they lie there contiguously, exactly as stored
// (locateInProduct), or in chunks that the dump can read one window at a
// time (locateChunks); otherwise it is read whole into a buffer, which is
// attached to `dest` as soon as it exists and stays there even when the read
// fails.  Returns 0 or the code of the first failure (see the README).
int readDataset(hid_t file_id, const char *sds_name, Dataset *dest, unsigned flags)
{
    int iret = 0;
    hid_t dapl_id = -1;
    hid_t sds_id = -1;
    hid_t type_id = -1;
    hid_t fsp_id = -1;
    int ndims;
    uint64_t rank;
    hsize_t memsz;
    uint64_t i;
    htri_t is_int32;
    H5S_class_t space_class;
    StorageInfo storage;
    int ret;

    // The open must not follow an external link: without the refusal in
    // place, the dataset is not opened at all.
    dapl_id = H5Pcreate(H5P_DATASET_ACCESS);
    if (dapl_id < 0) {
        errorf("ERROR: H5Pcreate function failure.\n");
        iret = DS_PCREATE_FAILED;
        goto exit_func;
    }
    if (H5Pset_elink_cb(dapl_id, denyExternalLink, NULL) < 0) {
        errorf("ERROR: H5Pset_elink_cb function failure.\n");
        iret = DS_ELINK_CB_FAILED;
        goto exit_func;
    }
    // A stream that may be read chunk by chunk during the dump goes without
    // the library's chunk cache: each chunk is decoded once, into the
    // window that needs it, and memory stays flat.  Only advice to the
    // library: the dataset is read the same without it.
    if ((flags & READ_IN_PLACE) != 0) {
        H5Pset_chunk_cache(dapl_id, H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0, H5D_CHUNK_CACHE_W0_DEFAULT);
    }
    sds_id = H5Dopen2(file_id, sds_name, dapl_id);
    if (sds_id < 0) {
        errorf("ERROR: H5Dopen function failure.\n");
        iret = DS_OPEN_FAILED;
        goto exit_func;
    }
    progressf("dataset \"%s\" was opened.\n", sds_name);

    if (examineStorage(sds_id, &storage) < 0) {
        errorf("ERROR: dataset storage cannot be examined.\n");
        iret = DS_STORAGE_UNKNOWN;
        goto exit_func;
    }
    if (storedElsewhere(&storage)) {
        errorf("ERROR: dataset stores its data in other files.\n");
        iret = DS_STORED_ELSEWHERE;
        goto exit_func;
    }

    type_id = H5Dget_type(sds_id);
    if (type_id < 0) {
        errorf("ERROR: H5Dget_type function failure.\n");
        iret = DS_TYPE_FAILED;
        goto exit_func;
    }

    // Variable-length elements are read as pointers to blocks the library
    // allocates: the buffer would hold addresses instead of the product's
    // bytes, and the blocks would never be freed.
    ret = hasVariableLength(type_id);
    if (ret < 0) {
        errorf("ERROR: datatype cannot be examined.\n");
        iret = DS_TYPE_UNKNOWN;
        goto exit_func;
    }
    if (ret != 0) {
        errorf("ERROR: variable-length datatype is not supported.\n");
        iret = DS_VARIABLE_LENGTH;
        goto exit_func;
    }

    fsp_id = H5Dget_space(sds_id);
    if (fsp_id < 0) {
        errorf("ERROR: H5Dget_space function failure.\n");
        iret = DS_SPACE_FAILED;
        goto exit_func;
    }

    space_class = H5Sget_simple_extent_type(fsp_id);
    if (space_class == H5S_NO_CLASS) {
        errorf("ERROR: H5Sget_simple_extent_type function failure.\n");
        iret = DS_SPACE_TYPE_FAILED;
        goto exit_func;
    }

    ndims = H5Sget_simple_extent_ndims(fsp_id);
    if (ndims < 0) {
        errorf("ERROR: H5Sget_simple_extent_ndims function failure.\n");
        iret = DS_NDIMS_FAILED;
        goto exit_func;
    }
    if (ndims > MAX_RANK) {
        errorf("ERROR: rank > MAX_RANK.\n");
        iret = DS_RANK_TOO_HIGH;
        goto exit_func;
    }
    rank = (uint64_t)ndims;

    if (H5Sget_simple_extent_dims(fsp_id, dest->dim_size, NULL) < 0) {
        errorf("ERROR: H5Sget_simple_extent_dims function failure.\n");
        iret = DS_DIMS_FAILED;
        goto exit_func;
    }

    memsz = H5Tget_size(type_id);
    if (memsz == 0) {
        errorf("ERROR: H5Tget_size function failure.\n");
        iret = DS_SIZE_FAILED;
        goto exit_func;
    }
    for (i = 0; i < rank; i++) {
        if (dest->dim_size[i] != 0 && memsz > UINT64_MAX / dest->dim_size[i]) {
            errorf("ERROR: dataset byte size overflows 64 bits.\n");
            iret = DS_SIZE_OVERFLOW;
            goto exit_func;
        }
        memsz *= dest->dim_size[i];
    }
    // A null dataspace holds no element at all, though its rank of 0 is
    // that of a scalar, which holds one.
    if (space_class == H5S_NULL) {
        memsz = 0;
    }

    // Width, byte order, sign, precision and class: anything else would be
    // misread by the dump, which takes the bytes as native int32.
    if ((flags & READ_INT32) != 0) {
        is_int32 = H5Tequal(type_id, H5T_NATIVE_INT32);
        if (is_int32 < 0) {
            errorf("ERROR: H5Tequal function failure.\n");
            iret = DS_TEQUAL_FAILED;
            goto exit_func;
        }
        if (is_int32 == 0) {
            errorf("[ERROR] dataset \"%s\" is not stored as 32-bit signed "
                   "little-endian integers.\n",
                   sds_name);
            iret = DS_NOT_INT32;
            goto exit_func;
        }
    }

    if ((flags & READ_IN_PLACE) != 0) {
        ret = locateInProduct(file_id, sds_id, type_id, fsp_id, memsz, &storage, dest);
        if (ret == LOAD_INSTEAD) {
            ret = locateChunks(file_id, sds_id, type_id, memsz, &storage, dest);
        }
        if (ret != LOAD_INSTEAD) {
            iret = ret == LOCATE_OUTSIDE ? DS_CHUNK_OUTSIDE : ret;
            goto exit_func;
        }
    }

    dest->data = allocBuffer(memsz);
    if (dest->data == NULL) {
        errorf("ERROR: cannot allocate %" PRIu64 " bytes.\n", (uint64_t)memsz);
        iret = DS_NO_MEMORY;
        goto exit_func;
    }
    dest->memsz = memsz;

    if (H5Dread(sds_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, dest->data) < 0) {
        errorf("ERROR: H5Dread function failure.\n");
        iret = DS_READ_FAILED;
        goto exit_func;
    }

exit_func:
    if (type_id > 0) {
        H5Tclose(type_id);
        type_id = -1;
    }
    if (fsp_id > 0) {
        if (H5Sclose(fsp_id) < 0 && iret == 0) {
            errorf("ERROR: H5Sclose function failure.\n");
            iret = DS_SCLOSE_FAILED;
        }
        fsp_id = -1;
    }
    if (sds_id > 0) {
        if (H5Dclose(sds_id) < 0 && iret == 0) {
            errorf("ERROR: H5Dclose function failure.\n");
            iret = DS_DCLOSE_FAILED;
        }
        sds_id = -1;
    }
    if (dapl_id > 0) {
        H5Pclose(dapl_id);
        dapl_id = -1;
    }
    return iret;
}

// Whether a datatype has variable-length parts anywhere in it: sequences,
// strings, or either inside compound members and arrays.  The library's own
// class detection does not count variable-length strings.  Returns 0 (none),
// 1 (some) or -1 (the type could not be examined).
int hasVariableLength(hid_t type_id)
{
    int iret = 0;
    hid_t sub_id = -1;
    H5T_class_t cls;
    htri_t is_var;
    int n;
    int i;

    cls = H5Tget_class(type_id);
    switch (cls) {
        case H5T_VLEN:
            iret = 1;
            break;
        case H5T_STRING:
            is_var = H5Tis_variable_str(type_id);
            iret = is_var > 0 ? 1 : (is_var < 0 ? -1 : 0);
            break;
        case H5T_COMPOUND:
            n = H5Tget_nmembers(type_id);
            if (n < 0) {
                iret = -1;
                goto exit_func;
            }
            for (i = 0; i < n && iret == 0; i++) {
                sub_id = H5Tget_member_type(type_id, (unsigned)i);
                iret = sub_id < 0 ? -1 : hasVariableLength(sub_id);
                if (sub_id > 0) {
                    H5Tclose(sub_id);
                    sub_id = -1;
                }
            }
            break;
        case H5T_ARRAY:
            sub_id = H5Tget_super(type_id);
            iret = sub_id < 0 ? -1 : hasVariableLength(sub_id);
            break;
        case H5T_NO_CLASS:
            iret = -1;
            break;
        default:
            break;
    }

exit_func:
    if (sub_id > 0) {
        H5Tclose(sub_id);
        sub_id = -1;
    }
    return iret;
}
