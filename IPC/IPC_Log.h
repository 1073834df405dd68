// Internal: the guarded log record every class writes. Not installed.
#pragma once

#include "framework/Vsk_LogFile.h"

// One record: StoreParams first, and Log only when the record is wanted, so
// an unwanted record formats nothing. 12 and 1 are the constants every
// record of the library carries.
#define IPC_LOG(severity, function, ...)                                               \
    do {                                                                                \
        if (VskGLog.StoreParams(__FILE__, function, __LINE__, severity, 12, 1) != 0)   \
            VskGLog.Log(__VA_ARGS__);                                                   \
    } while (0)
