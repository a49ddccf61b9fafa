// The product store: emptying and releasing its records (global.cpp).
#ifndef FTS_CAM_DUMP_GLOBAL_H
#define FTS_CAM_DUMP_GLOBAL_H

#include "main.h"

void initDataset(Dataset *pSDS);
void clearDataset(Dataset *pSDS);
void initGlobal();
void clearGlobal();

#endif
