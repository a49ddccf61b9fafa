// The products of an archive run: named, listed or found in folders, with
// their output names, sorted, and checked not to share an output path
// (archive_list.cpp).
#ifndef FTS_CAM_DUMP_ARCHIVE_LIST_H
#define FTS_CAM_DUMP_ARCHIVE_LIST_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where the products of a run came from: named, listed, or found in a folder.
#define FROM_NAMED 0
#define FROM_LIST 1
#define FROM_FOLDER 2

// What became of a product in this run.
#define PRODUCT_PENDING 0 // to be extracted
#define PRODUCT_SKIPPED 1 // extracted before with 0, unchanged
#define PRODUCT_CLAIMED 2 // another run is extracting it
#define PRODUCT_ENDED 3   // its run ended; `status` holds its exit status
#define PRODUCT_REFUSED 4 // shares an output with another, or its output name is reserved

// One product: its name (the path as given or as found below the folder
// given) at `name` in the list's text, NUL-terminated, and its output name
// (the output folder's path below OUT_ROOT) as the `out_len` bytes from
// `out_start` of the name on: the path below the folder or the file name,
// less the extension.  The product's size, modification time and inode
// when it was listed are what status.txt's record keeps; `recorded` is what
// the record says of it (RECORDED_, journal.h).
// The record is kept small: 100,000 products take 4.8 MB of them.
struct ArchProduct {
    uint64_t name;
    int64_t size;
    int64_t mtime_sec;
    uint64_t ino;
    int32_t mtime_nsec;
    uint16_t name_len;
    uint16_t out_start;
    uint16_t out_len;
    int16_t status;
    uint8_t state;
    uint8_t from;
    uint8_t recorded;
};

// A growable block for the product list, kept out of the children: its
// pages are not mapped into a forked child at all (MADV_DONTFORK), so that
// starting a worker costs the same for ten products as for 100,000.
struct Arena {
    char *base;
    size_t used;
    size_t cap;
};

// The products of a run: the records, and the text of their names.
struct ProductList {
    Arena items;
    Arena text;
    size_t count;
};

// What a folder gives beyond the marker: a file name that matches one of
// `names` (none given: any) and none of `excludes` (which also leave out
// the folders they match), as find -name matches.
struct WalkRules {
    const char *const *names;
    int nnames;
    const char *const *excludes;
    int nexcludes;
};

// Why a path found or listed was passed over (PassedOver::why).
#define PASSED_NOT_HDF5 0   // a file with the marker that is not an HDF5 file
#define PASSED_RULES 1      // left out by --name or --exclude
#define PASSED_STATE 2      // a folder that holds the state of fts_cam_dump_all
#define PASSED_UNREADABLE 3 // a folder that cannot be read
#define PASSED_MISSING 4    // a listed path that cannot be reached (gone, say)

// A path passed over, and why (errno for the last two).
struct PassedOver {
    std::string path;
    int why;
    int err;
};

// What gathering the products passed over: counted, and with `keep_all`
// (a dry run) every path kept, else only the first not HDF5 (for the line
// that counts them).  The unreadable folders and missing paths are each
// told on standard error as they are met (unless `quiet`), and fail the
// run at its end.
struct Gathered {
    bool keep_all;
    bool quiet;              // no line on standard error for what is passed over
    bool first_only = false; // the walk ends at the first product found
    size_t not_hdf5;
    size_t unreachable;
    std::string first_not_hdf5;
    std::vector<PassedOver> passed;
};

void initProductList(ProductList *list);
void releaseProductList(ProductList *list);
ArchProduct *productAt(const ProductList *list, size_t i);
const char *productName(const ProductList *list, const ArchProduct *p);
size_t outputNameLength(const char *name, size_t base_len);
int addProduct(ProductList *list, const char *name, size_t name_len, size_t base_len, int from,
               const struct stat *st);
int addNamedPath(ProductList *list, const char *path, int from, const char *base,
                 Gathered *g = NULL);
int addFolder(ProductList *list, const char *folder, const char *skip, const char *base,
              const WalkRules *rules, Gathered *g, size_t *found);
int readProductList(ProductList *list, const char *from, bool null_separated, const char *base,
                    Gathered *g);
void tellPassedOver(const Gathered *g);
int sortProducts(ProductList *list);
int checkOutputPaths(const ProductList *list, const char *out_root);

#endif
