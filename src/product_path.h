// What the paths the commands are given are held to: the marker every
// product's path contains (by which a folder's products are found), and
// the room for an output directory's path.
#ifndef FTS_CAM_DUMP_PRODUCT_PATH_H
#define FTS_CAM_DUMP_PRODUCT_PATH_H

#define PRODUCT_MARKER "VORNEDFTS"

// Size of the buffer of an output directory path, its terminating NUL
// included.
#define OUT_DIR_MAX 4096

#endif
