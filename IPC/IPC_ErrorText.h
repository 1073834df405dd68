// IPC_ErrorText: the name and meaning of an error-register code, for
// applications and their logs.
//
//   below 121000       IPC_ERR_OS_BASE + the errno name, and its meaning
//   121000 .. 130000   the library's own code by name (IPC/IPC_Errors.h), and
//                      its meaning; a number of that range the library does
//                      not use is named as such
//   above 130000       IPC_ERR_OS_BASE + the socket-layer name, and its meaning
//
// Safe to call from any thread: no buffer is shared between threads. The
// text stays valid until the next call on the same thread. The library's own
// records do not use it.
#pragma once

#include "IPC/IPC_Export.h"

IPC_EXPORT const char* IPC_ErrorText(unsigned long code);
