// The one format of the entries that recording doubles and log captures
// write into an ordered list, so that a test builds its expected sequence
// with the same functions the doubles use.
#pragma once

#include "framework/Vsk_Socket.h"

#include <string>

namespace ipctest {

inline std::string HandleName(SOCKET fd)
{
    return fd == INVALID_SOCKET ? std::string("INVALID") : std::to_string(fd);
}

inline const char* ConditionName(unsigned short c)
{
    static const char* const names[] = {"NONE", "IN", "OUT", "INOUT"};
    return c < 4 ? names[c] : "?";
}

// A Select call with the handle and the complete condition set.
inline std::string SelectEntry(SOCKET fd, unsigned short conditions)
{
    return "Select(" + HandleName(fd) + ", " + ConditionName(conditions) + ")";
}

// An Error() call with the register's code at that moment.
inline std::string ErrorEntry(unsigned long code) { return "Error " + std::to_string(code); }

// A log record; with the register's code when it was written, where the
// capture notes it.
inline std::string RecordEntry(int severity, const std::string& function, const std::string& text)
{
    return "log " + std::to_string(severity) + " " + function + " \"" + text + "\"";
}

inline std::string RecordEntry(int severity, const std::string& function, const std::string& text,
                               unsigned long codeAtRecord)
{
    return RecordEntry(severity, function, text) + " @" + std::to_string(codeAtRecord);
}

inline std::string EstablishedEntry(SOCKET fd) { return "Established(" + HandleName(fd) + ")"; }
inline std::string AcceptedEntry(int fd) { return "Accepted(" + std::to_string(fd) + ")"; }
inline std::string AttachEntry(SOCKET fd) { return "AttachSocket(" + HandleName(fd) + ")"; }

}  // namespace ipctest
