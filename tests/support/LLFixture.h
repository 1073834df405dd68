// What the byte-layer tests share beyond the recording doubles: the
// functions their records name, the register's sentinel, the transfer
// states, and the data and socket helpers of their cases.
#pragma once

#include "support/LLDoubles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace ipctest {

using Entries = std::vector<std::string>;

inline const std::string kNetEvent = "IPC_LLTransmission::NetEvent";
inline const std::string kReceiveData = "IPC_LLTransmission::ReceiveData";
inline const std::string kUpdate = "IPC_LLTransmission::UpdateSendBufferSize";
inline const std::string kOut = "IPC_LLTransmission::handle_out_event";
inline const std::string kIn = "IPC_LLTransmission::handle_in_event";
inline const std::string kSetSock = "IPC_LLTransmission::LLSetSock";

// Put into the register before an action, so that a record written before
// the action's code shows it and success paths show they set nothing.
constexpr unsigned long kSentinel = 1;

constexpr unsigned short IN = Vsk_Listener::IN;
constexpr unsigned short OUT = Vsk_Listener::OUT;
constexpr std::uint32_t kSending = RecordingLL::LL_SENDING;
constexpr std::uint32_t kReceiving = RecordingLL::LL_RECEIVING;
constexpr std::uint32_t kNoSocket = RecordingLL::LL_NO_SOCKET;

inline SOCKET S(int fd)
{
    return static_cast<SOCKET>(fd);
}

// `n` bytes that repeat only every 251, shifted by `seed`.
inline std::vector<char> Pattern(std::size_t n, unsigned seed = 0)
{
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>((i * 131 + seed) % 251);
    return v;
}

inline int SendBufferOf(int fd)
{
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    return size;
}

// The debug record of the send-buffer size read when a socket is attached.
inline std::string SizeRecord(int fd, unsigned long code)
{
    return RecordEntry(7, kUpdate, "send_buffer_size: " + std::to_string(SendBufferOf(fd)) + " \n", code);
}

}  // namespace ipctest
