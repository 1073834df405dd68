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
    FullQueue() : listening_(0)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(listening_.port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 16 && !full_; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            clients_.push_back(c);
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
    }
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;

    bool full() const { return full_; }
    int port() const { return listening_.port(); }

private:
    ListeningPort listening_;
    bool full_ = false;
    std::vector<int> clients_;
};

}  // namespace ipctest
