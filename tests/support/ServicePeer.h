// A hand-driven peer for the service tests: a loopback TCP socket that
// writes exactly the bytes a test gives it (whole messages, pieces of them,
// garbage) and reads whatever comes back, while the test runs the loop that
// serves the other end.
#pragma once

#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/Loopback.h"
#include "support/Wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace ipctest {

// One message on the wire, most significant byte first, block size 12.
inline std::string WireMessage(int type, const std::string& body)
{
    return Frame(type, body);
}

// A header announcing `length` body bytes, without the body.
inline std::string WireHeader(int type, std::uint32_t length)
{
    return Header(type, length);
}

// How a service connection ended, as onClose tells it: clean, or broken with
// the register's code at onClose.
struct ClosedConnection {
    bool clean;
    unsigned long code;

    // Taken inside onClose, where the register still holds the cause.
    static ClosedConnection Reported(bool clean) { return {clean, clean ? 0 : VskGError.Get()}; }
};

class ServicePeer : public LoopbackSocket {
public:
    // Connects to 127.0.0.1:port, non-blocking from then on; `bufferSize` > 0
    // sets both socket buffers first, so that little is held by the kernel.
    explicit ServicePeer(int port, int bufferSize = 0) : LoopbackSocket(port, bufferSize)
    {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    // Writes what the socket takes now; answers the bytes written.
    std::size_t WriteSome(const std::string& bytes, std::size_t from = 0)
    {
        std::size_t done = from;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done - from;
    }

    // Writes all of `bytes`, running `loop` while the socket is full.
    bool Write(Vsk_EventLoop& loop, const std::string& bytes)
    {
        std::size_t done = 0;
        return loop.RunUntil(
            [&] {
                done += WriteSome(bytes, done);
                return done == bytes.size();
            },
            std::chrono::seconds(30));
    }

    // Reads what has arrived into Received(); notes an end of stream or a
    // failure.
    void ReadSome()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                received_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                ended_ = true;
            return;
        }
    }

    // Runs `loop` until `bytes` bytes have arrived, or the stream ended.
    bool ReadAtLeast(Vsk_EventLoop& loop, std::size_t bytes)
    {
        loop.RunUntil(
            [&] {
                ReadSome();
                return received_.size() >= bytes || ended_;
            },
            std::chrono::seconds(30));
        return received_.size() >= bytes;
    }

    // Runs `loop` until the stream ended.
    bool ReadToEnd(Vsk_EventLoop& loop)
    {
        return loop.RunUntil(
            [&] {
                ReadSome();
                return ended_;
            },
            std::chrono::seconds(30));
    }

    const std::string& Received() const { return received_; }
    bool Ended() const { return ended_; }

    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

private:
    bool ended_ = false;
    std::string received_;
};

}  // namespace ipctest
