// The HDF5 library's reports of failed calls, printed after the progress
// lines before them where both streams lead to one file
// (library_report.cpp).
#ifndef FTS_CAM_DUMP_LIBRARY_REPORT_H
#define FTS_CAM_DUMP_LIBRARY_REPORT_H

#include <hdf5.h>

void orderLibraryReports();
void printLibraryReport(hid_t stack);

#endif
