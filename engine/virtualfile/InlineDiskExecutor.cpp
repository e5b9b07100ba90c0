/*
 * Work and then done run within post itself; aBytes is ignored.
 */
#include "virtualfile/InlineDiskExecutor.h"

void InlineDiskExecutor::post(Work aWork, Done aDone, uint64_t) {
    aWork();
    if (aDone)
        aDone();
}
