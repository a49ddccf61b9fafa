// The HDF5 library's reports of failed calls, which it prints on standard
// error before the tool's own line: where both streams lead to one file,
// after the progress printed before them.
#include "library_report.h"

#include "output.h"

#include <cstdio>

// The library's own reporter of failed calls, which reportAfterProgress
// calls in its place.
static H5E_auto2_t g_library_report = NULL;

// Where both streams lead to one file: the progress printed before goes
// first, then the library's report.
static herr_t reportAfterProgress(hid_t estack, void *data)
{
    flushProgress();
    return g_library_report != NULL ? g_library_report(estack, data) : 0;
}

// Where both streams lead to one file, have the HDF5 library's reports of
// failed calls, which it prints on standard error before the tool's own
// line, come after the progress printed before them too (see errorf).
void orderLibraryReports()
{
    H5E_auto2_t func = NULL;
    void *data = NULL;

    if (!outputsShareFile() || H5Eget_auto2(H5E_DEFAULT, &func, &data) < 0 || func == NULL) {
        return;
    }
    g_library_report = func;
    H5Eset_auto2(H5E_DEFAULT, reportAfterProgress, data);
}

// Print the library's report of failed calls kept in `stack` on standard
// error, after the progress printed before it where both streams lead to
// one file.
void printLibraryReport(hid_t stack)
{
    if (outputsShareFile()) {
        flushProgress();
    }
    H5Eprint2(stack, stderr);
}
