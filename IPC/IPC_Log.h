// Internal: the guarded log record every class of the library writes, the
// one definition of it. Not installed.
//
// IPC_LOG_AS(file, severity, function, format, ...): StoreParams with
// `file`, the statement's line, `severity` and the constants 12 and 1, then
// Log only when the record is wanted, so that an unwanted record formats
// nothing. For code that writes records under the source of the class it
// serves (the reactor binding).
// IPC_LOG(severity, function, format, ...): the same under the source file
// that holds the statement, which is what every other class writes.
#pragma once

#include "framework/Vsk_LogFile.h"

#define IPC_LOG_AS(file, severity, function, ...)                                      \
    do {                                                                                \
        if (VskGLog.StoreParams(file, function, __LINE__, severity, 12, 1) != 0)       \
            VskGLog.Log(__VA_ARGS__);                                                   \
    } while (0)

#define IPC_LOG(severity, function, ...) IPC_LOG_AS(__FILE__, severity, function, __VA_ARGS__)
