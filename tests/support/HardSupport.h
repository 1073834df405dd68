// Helpers for the fault, load and memory-checking tests: the scale of long
// tests, raw-peer faults, numbered message streams (framed with Wire.h), and
// the endpoints driven by the plain event loop (LoopEndpoint.h).
#pragma once

#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "support/LoopEndpoint.h"
#include "support/MsgRecording.h"
#include "support/TestSupport.h"
#include "support/Wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ipctest {

// IPC_TEST_SCALE (a factor in (0, 1], default 1) shrinks the long tests, for
// slow runs such as the memory checker's. Nothing is skipped.
inline double TestScale()
{
    const char* s = std::getenv("IPC_TEST_SCALE");
    if (s == nullptr || *s == '\0')
        return 1.0;
    const double f = std::atof(s);
    return f > 0.0 && f <= 1.0 ? f : 1.0;
}

inline int Scaled(int n, int minimum = 1)
{
    return std::max(minimum, static_cast<int>(n * TestScale()));
}

// Closes `fd` with a reset instead of an end of stream.
inline void ResetClose(int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Waits (at most timeoutMs) until `fd` shows any of `events`.
inline bool WaitFor(int fd, short events, int timeoutMs = 5000)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

// A body that carries its sequence number and a pattern derived from it, so
// that a receiver can check both order and content.
inline std::string NumberedBody(std::uint32_t seq, std::size_t size)
{
    std::string b;
    Put32(b, seq);
    for (std::size_t i = 4; i < size; ++i)
        b.push_back(static_cast<char>((seq * 131u + i * 7u) & 0xff));
    if (size < 4)
        b.resize(4);
    return b;
}

inline bool NumberedBodyIntact(const char* data, std::size_t size, std::uint32_t seq)
{
    return size >= 4 && std::string(data, size) == NumberedBody(seq, size);
}

// `count` messages with 4-byte numbered bodies, as one stream; message i
// has type i & 0x7fff.
inline std::string NumberedStream(std::uint32_t count)
{
    std::string stream;
    stream.reserve(count * 16u);
    for (std::uint32_t i = 0; i < count; ++i)
        stream += Frame(static_cast<int>(i & 0x7fff), NumberedBody(i, 4));
    return stream;
}

// Checks a NumberedStream as it is delivered.
struct NumberedCheck {
    std::uint32_t next = 0;
    bool intact = true;
    void operator()(int type, const char* data, unsigned long length)
    {
        intact = intact && type == static_cast<int>(next & 0x7fff) && NumberedBodyIntact(data, length, next);
        ++next;
    }
};

// Bytes waiting to be read on `fd`, and bytes written on `fd` that the peer
// has not yet taken.
inline std::size_t Unread(int fd)
{
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return static_cast<std::size_t>(n);
}

inline std::size_t Untaken(int fd)
{
    int n = 0;
    ::ioctl(fd, TIOCOUTQ, &n);
    return static_cast<std::size_t>(n);
}

// Waits until the reader's backlog is as large as it gets before the reader
// starts: `bytes` unread on `reader`, or the whole stream of `all` bytes, or
// the reader's buffer full (what it holds stays the same while the writer
// still has bytes it cannot hand over). Fails the test when none of these
// comes within ten seconds.
inline void WaitForBacklog(int reader, int writer, std::size_t bytes, std::size_t all)
{
    const std::size_t wanted = std::min(bytes, all);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t last = 0;
    int unchanged = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t unread = Unread(reader);
        if (unread >= wanted)
            return;
        unchanged = unread > 0 && unread == last && Untaken(writer) > 0 ? unchanged + 1 : 0;
        if (unchanged >= 3)
            return;
        last = unread;
        // Loopback hands bytes over at once: a few quiet milliseconds with
        // bytes still at the writer mean the reader's window is closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "backlog of " << Unread(reader) << " bytes, " << Untaken(writer)
                  << " still at the writer; wanted " << wanted;
}

// Writes all of `stream` at B and waits until A's kernel holds it, or as much
// of it as it takes, so that a reader started on A finds it waiting.
inline void WriteBacklog(TcpPair& pair, const std::string& stream)
{
    ASSERT_TRUE(WriteAll(pair.b(), stream.data(), stream.size()));
    WaitForBacklog(pair.a(), pair.b(), stream.size(), stream.size());
}

}  // namespace ipctest
