// The exit statuses of fts_cam_dump and fts_cam_dump_all.
#ifndef FTS_CAM_DUMP_EXIT_STATUS_H
#define FTS_CAM_DUMP_EXIT_STATUS_H

// 0: every product ended well; 10: a wrong command line; 30: the file named
// is not a Level-1B product; 40: anything else failed.
enum {
    STATUS_OK = 0,
    STATUS_USAGE = 10,
    STATUS_NOT_L1B = 30,
    STATUS_FAILED = 40,
};

#endif
