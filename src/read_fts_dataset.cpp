// The reading stage: load the four datasets of a product into g_fts.
#include "main.h"

#include <cinttypes>
#include <cstdio>

// One row of the dataset table: where a dataset lies in the product, which
// record receives it, and whether the dump takes its elements as native
// 32-bit signed integers (and so needs them stored exactly that way).
struct SdsRow {
    const char *sds_name;
    Dataset *dest;
    bool int32_only;
};

static const SdsRow t_sds_list[] = {
    {"/exposureAttribute/numPoints", &g_fts.numPoints, true},
    {"/CAM/data_CAM", &g_fts.data_CAM, false},
    {"/CAM/fileSize_CAM", &g_fts.fileSize_CAM, true},
    {"/CAM/time_CAM", &g_fts.time_CAM, false},
    {NULL, NULL, false},
};

// Open the product read-only and load every dataset of the table in order,
// stopping at the first failure.  Whatever was loaded stays in g_fts.
// Returns 0, -1 (open failed), -2 (a dataset failed to load), -3 (close
// failed) or -4 (an integer dataset is not stored as native int32).
int read_fts_dataset(const char *fname)
{
    int iret = 0;
    hid_t file_id = -1;
    const SdsRow *row;

    file_id = H5Fopen(fname, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file_id < 0) {
        fprintf(stderr, "[ERROR] H5Fopen() failure.\n");
        iret = -1;
        goto exit_func;
    }

    for (row = t_sds_list; row->sds_name != NULL; row++) {
        if (readDataset(file_id, row->sds_name, row->dest) != 0) {
            fprintf(stderr, "[ERROR] readDataset(\"%s\") failure.\n", row->sds_name);
            iret = -2;
            goto exit_func;
        }
        if (row->int32_only && checkInt32Dataset(file_id, row->sds_name) != 0) {
            iret = -4;
            goto exit_func;
        }
    }

exit_func:
    if (file_id > 0) {
        if (H5Fclose(file_id) < 0 && iret == 0) {
            fprintf(stderr, "[ERROR] H5Fclose() failure.\n");
            iret = -3;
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

// Whether the dataset keeps its elements in other files: external raw-data
// files, or a virtual dataset mapping other datasets.  A product could
// otherwise have any file the user may read copied into an image.  Returns
// 0 (all in the product), or 1 (elsewhere, or it could not be told).
int storedElsewhere(hid_t sds_id)
{
    int iret = 0;
    hid_t dcpl_id = -1;

    dcpl_id = H5Dget_create_plist(sds_id);
    if (dcpl_id < 0) {
        iret = 1;
        goto exit_func;
    }
#if H5_VERSION_GE(1, 10, 0)
    // Virtual datasets came with HDF5 1.10; older libraries cannot open them.
    if (H5Pget_layout(dcpl_id) == H5D_VIRTUAL) {
        iret = 1;
        goto exit_func;
    }
#endif
    if (H5Pget_external_count(dcpl_id) != 0) {
        iret = 1;
        goto exit_func;
    }

exit_func:
    if (dcpl_id > 0) {
        H5Pclose(dcpl_id);
        dcpl_id = -1;
    }
    return iret;
}

// Load the dataset at `sds_name` whole into `dest`, with its stored type as
// the memory type so that nothing is converted.  The buffer is attached to
// `dest` as soon as it exists and stays there even when the read fails.
// Returns 0 or the code of the first failure (see the README).
int readDataset(hid_t file_id, const char *sds_name, Dataset *dest)
{
    int iret = 0;
    hid_t dapl_id = -1;
    hid_t sds_id = -1;
    hid_t type_id = -1;
    hid_t fsp_id = -1;
    uint64_t rank;
    hsize_t memsz;
    uint64_t i;

    // Without its access list (a failed create) the open fails as well.
    dapl_id = H5Pcreate(H5P_DATASET_ACCESS);
    if (dapl_id > 0) {
        H5Pset_elink_cb(dapl_id, denyExternalLink, NULL);
    }
    sds_id = H5Dopen2(file_id, sds_name, dapl_id);
    if (sds_id < 0) {
        fprintf(stderr, "ERROR: H5Dopen function failure.\n");
        iret = 11;
        goto exit_func;
    }
    printf("dataset \"%s\" was opened.\n", sds_name);

    if (storedElsewhere(sds_id) != 0) {
        fprintf(stderr, "ERROR: dataset stores its data in other files.\n");
        iret = 21;
        goto exit_func;
    }

    type_id = H5Dget_type(sds_id);
    if (type_id < 0) {
        fprintf(stderr, "ERROR: H5Dget_type function failure.\n");
        iret = 12;
        goto exit_func;
    }

    // Variable-length elements are read as pointers to blocks the library
    // allocates: the buffer would hold addresses instead of the product's
    // bytes, and the blocks would never be freed.
    if (hasVariableLength(type_id) != 0) {
        fprintf(stderr, "ERROR: variable-length datatype is not supported.\n");
        iret = 19;
        goto exit_func;
    }

    fsp_id = H5Dget_space(sds_id);
    if (fsp_id < 0) {
        fprintf(stderr, "ERROR: H5Dget_space function failure.\n");
        iret = 13;
        goto exit_func;
    }

    // Sign-extended, so that a failed query (negative) is refused too.
    rank = (uint64_t)(int64_t)H5Sget_simple_extent_ndims(fsp_id);
    if (rank > MAX_RANK) {
        fprintf(stderr, "ERROR: rank > MAX_RANK.\n");
        iret = 15;
        goto exit_func;
    }

    if (H5Sget_simple_extent_dims(fsp_id, dest->dim_size, NULL) < 0) {
        fprintf(stderr, "ERROR: H5Sget_simple_extent_dims function failure.\n");
        iret = 16;
        goto exit_func;
    }

    memsz = H5Tget_size(type_id);
    if (memsz == 0) {
        fprintf(stderr, "ERROR: H5Tget_size function failure.\n");
        iret = 14;
        goto exit_func;
    }
    for (i = 0; i < rank; i++) {
        if (dest->dim_size[i] != 0 && memsz > UINT64_MAX / dest->dim_size[i]) {
            fprintf(stderr, "ERROR: dataset byte size overflows 64 bits.\n");
            iret = 17;
            goto exit_func;
        }
        memsz *= dest->dim_size[i];
    }

    dest->data = allocBuffer(memsz);
    if (dest->data == NULL) {
        fprintf(stderr, "ERROR: cannot allocate %" PRIu64 " bytes.\n", (uint64_t)memsz);
        iret = 18;
        goto exit_func;
    }
    dest->memsz = memsz;

    if (H5Dread(sds_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, dest->data) < 0) {
        fprintf(stderr, "ERROR: H5Dread function failure.\n");
        iret = 20;
        goto exit_func;
    }

exit_func:
    if (type_id > 0) {
        H5Tclose(type_id);
        type_id = -1;
    }
    if (fsp_id > 0) {
        if (H5Sclose(fsp_id) < 0 && iret == 0) {
            fprintf(stderr, "ERROR: H5Sclose function failure.\n");
            iret = 41;
        }
        fsp_id = -1;
    }
    if (sds_id > 0) {
        if (H5Dclose(sds_id) < 0 && iret == 0) {
            fprintf(stderr, "ERROR: H5Dclose function failure.\n");
            iret = 42;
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

// The dump reads numPoints and fileSize_CAM as native 32-bit signed
// integers.  Refuse a dataset stored any other way (width, byte order,
// sign, precision or class) rather than misread it.  Returns 0 or 1.
int checkInt32Dataset(hid_t file_id, const char *sds_name)
{
    int iret = 0;
    hid_t sds_id = -1;
    hid_t type_id = -1;

    sds_id = H5Dopen2(file_id, sds_name, H5P_DEFAULT);
    if (sds_id < 0) {
        fprintf(stderr, "ERROR: H5Dopen function failure.\n");
        iret = 1;
        goto exit_func;
    }
    type_id = H5Dget_type(sds_id);
    if (type_id < 0) {
        fprintf(stderr, "ERROR: H5Dget_type function failure.\n");
        iret = 1;
        goto exit_func;
    }
    if (H5Tequal(type_id, H5T_NATIVE_INT32) <= 0) {
        fprintf(stderr,
                "[ERROR] dataset \"%s\" is not stored as 32-bit signed "
                "little-endian integers.\n",
                sds_name);
        iret = 1;
        goto exit_func;
    }

exit_func:
    if (type_id > 0) {
        H5Tclose(type_id);
        type_id = -1;
    }
    if (sds_id > 0) {
        H5Dclose(sds_id);
        sds_id = -1;
    }
    return iret;
}
