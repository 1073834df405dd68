// A loopback connection without the support library, so that the process
// tests of the examples can share it.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ipctest {

// Connects the stream socket `fd` to 127.0.0.1:`port`, blocking; true when it
// connected.
inline bool ConnectToLoopback(int fd, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// A TCP socket connected to 127.0.0.1:`port` when made (Connected() tells),
// closed with the object at the latest. `bufferSize` > 0 sets both socket
// buffers before the connect, so that little is held by the kernel.
class LoopbackSocket {
public:
    explicit LoopbackSocket(int port, int bufferSize = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (bufferSize > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        }
        connected_ = ConnectToLoopback(fd_, port);
    }
    ~LoopbackSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }

    // Closes now; with `reset`, lingering on with a time of 0, so that the
    // peer gets a reset instead of an end of stream.
    void Close(bool reset = false)
    {
        if (reset) {
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd_);
        fd_ = -1;
    }

protected:
    int fd_;

private:
    bool connected_ = false;
};

}  // namespace ipctest
