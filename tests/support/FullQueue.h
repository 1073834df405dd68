// A loopback listener whose accept queue is full, for attempts that cannot
// complete.
#pragma once

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ipctest {

// A loopback listener with backlog 0 whose accept queue is full: nobody
// accepts, and connections are made until one is left waiting for its
// handshake. A new attempt to it then stays under way.
class FullQueue {
public:
    FullQueue()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 0) != 0)
            return;
        port_ = LocalPort(fd_);
        for (int i = 0; i < 16 && !full_; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            clients_.push_back(c);
            sa.sin_port = htons(static_cast<uint16_t>(port_));
            if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                continue;
            pollfd p{c, POLLOUT, 0};
            full_ = errno == EINPROGRESS && ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullQueue()
    {
        for (int c : clients_)
            ::close(c);
        ::close(fd_);
    }
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;

    bool full() const { return full_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> clients_;
};

}  // namespace ipctest
