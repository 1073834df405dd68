// The library's records that tests in more than one file expect, as the
// entries of Entries.h (without the register's code).
#pragma once

#include "support/Entries.h"

#include <cstdio>
#include <string>

namespace ipctest {

inline std::string Printf(const char* format, unsigned long value)
{
    char text[256];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The byte layer's.
inline std::string SendFailedRecord(int error)
{
    return RecordEntry(3, "IPC_LLTransmission::handle_out_event",
                       Printf("Send failed due to socket error (%lu)\n", static_cast<unsigned long>(error)));
}
inline std::string RecvFailedRecord(int error)
{
    return RecordEntry(4, "IPC_LLTransmission::handle_in_event",
                       Printf("Error on recv - errno %lu \n", static_cast<unsigned long>(error)));
}
inline std::string BrokenSocketRecord(int outstanding)
{
    return RecordEntry(7, "IPC_LLTransmission::handle_in_event",
                       Printf("handle_in_event: Broken socket: nothing to read and len is %lu\n",
                              static_cast<unsigned long>(outstanding)));
}
// A socket given to an object that has one; `fd` is the one it has.
inline std::string AlreadyAttachedRecord(int fd)
{
    return RecordEntry(3, "IPC_LLTransmission::LLSetSock", "There is a already a socket " + std::to_string(fd) + " \n");
}

// The message layer's, each after the byte layer refused a range or a socket.
inline const std::string kHeaderReadFailedRecord =
    RecordEntry(3, "IPC_ILTransmission::ReceiveHeader", "ReceiveHeader: ReceiveData() failed\n");
inline const std::string kBodyReadFailedRecord =
    RecordEntry(3, "IPC_ILTransmission::ReceiveMessage", "ReceiveMessage: ReceiveData() failed\n");
inline const std::string kMessageStartFailedRecord =
    RecordEntry(3, "IPC_ILTransmission::TransmitMessage", "TransmitMessage: TransmitData() failed\n");
inline const std::string kAttachFailedRecord =
    RecordEntry(3, "IPC_ILTransmission::SetSock", "SetSock: LLSetSock failed\n");

}  // namespace ipctest
