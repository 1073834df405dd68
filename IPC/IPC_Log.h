// Internal: the guarded log record every class writes, under the name the
// library's sources use. Not installed; the macro itself is VSK_LOG.
#pragma once

#include "framework/Vsk_LogFile.h"

#define IPC_LOG(...) VSK_LOG(__VA_ARGS__)
