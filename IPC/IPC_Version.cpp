/*
 * Builds the dotted version text; two macro levels expand the numbers before quoting.
 */
#include "IPC/IPC_Version.h"

#define IPC_TEXT(x) #x
#define IPC_VERSION_TEXT(a, b, c) IPC_TEXT(a) "." IPC_TEXT(b) "." IPC_TEXT(c)

const char* IPC_Version()
{
    return IPC_VERSION_TEXT(IPC_VERSION_MAJOR, IPC_VERSION_MINOR, IPC_VERSION_PATCH);
}
