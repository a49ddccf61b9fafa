// A target with a planted fault, for the test of how findings are sorted:
// whatever the input, it hands the dump stage a numPoints buffer that
// claims four bytes but is a heap block of one, so the dump stage itself
// reads past the block.  The address sanitizer stops it inside the tool's
// code, which is what a finding of the tool looks like.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "global.h"
#include "main.h"
#include "out_fts_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t)
{
    initGlobal();
    g_fts.numPoints.data = malloc(1);
    if (g_fts.numPoints.data == NULL) {
        fuzzsupport::fail("malloc");
    }
    *(uint8_t *)g_fts.numPoints.data = 1;
    g_fts.numPoints.memsz = sizeof(int32_t);
    out_cam_data(fuzzsupport::sandbox().out.c_str());
    clearGlobal();
    return 0;
}
