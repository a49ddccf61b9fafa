// The product store for test programs that drive the stages in-process
// (the tool itself defines it beside its entry point).
#include "main.h"

FTSData g_fts;
