// The service connection as a hostile peer drives it: an echo IPC_Server
// with small limits and deadlines on a virtual clock, and one loopback peer
// per input whose bytes, half-closes, resets, reads and clock steps the input
// chooses, as well as the server's own Send, Close and Abort.
//
// Checked: no body beyond maxMessage is delivered; onClose comes once per
// onOpen and nothing after it; every connection has ended and been counted
// out once the peer is gone and the deadlines have passed; the sanitizers
// see nothing.
#include "IPC/IPC_Service.h"
#include "framework/engine/Vsk_ClockSeam.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_LogFile.h"
#include "support/Wire.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point virtualNow = std::chrono::steady_clock::time_point() + 1h;
std::chrono::steady_clock::time_point readVirtual() { return virtualNow; }

constexpr std::size_t kMaxMessage = 4096;

struct Fixture {
    Vsk_EventLoop loop;
    IPC_Server server;
    IPC_Connection* open = nullptr;
    int opens = 0, closes = 0;
    char expected[32] = "";  // the input's peer, "a.b.c.d:port"

    static IPC_Options options()
    {
        IPC_Options o;
        o.maxMessage = kMaxMessage;
        o.bodyBudget = 3000;  // one body of the largest size does not fit
        o.queueLimit = 8192;
        o.bodyDeadline = 2000ms;
        o.idleTimeout = 5000ms;
        o.keepAlive = false;
        return o;
    }

    Fixture() : server((VskGClockSeam = readVirtual, VskGLog.SetThreshold(0), loop), options())
    {
        // The port is any local address's: a connection from another
        // program on this machine is not the input's, and is turned away.
        server.onOpen = [this](IPC_Connection& c) {
            if (std::strcmp(c.Peer(), expected) != 0) {
                c.Abort();
                return;
            }
            if (open != nullptr)
                std::abort();
            open = &c, ++opens;
        };
        server.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            if (&c != open)
                return;
            if (length > kMaxMessage)
                std::abort();
            c.Send(type, data, length);
        };
        server.onClose = [this](IPC_Connection& c, bool) {
            if (&c != open)
                return;
            open = nullptr, ++closes;
        };
        if (server.Listen(0) != 0)
            std::abort();
    }

    void run(int rounds)
    {
        for (int i = 0; i < rounds; ++i)
            loop.RunOnce(0);
    }
};

class Input {
public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool more() const { return at_ < n_; }
    std::uint8_t byte() { return at_ < n_ ? d_[at_++] : 0; }
    const std::uint8_t* take(std::size_t& length)
    {
        length = length < n_ - at_ ? length : n_ - at_;
        const std::uint8_t* p = d_ + at_;
        at_ += length;
        return p;
    }

private:
    const std::uint8_t* d_;
    std::size_t n_, at_ = 0;
};

// A new source address of 127/8 each time, so that connections closed by
// the server first (and so waiting out their time on its side) never hold
// up the next one. -1 when no connection could be made: not a finding.
int connectPeer(int port)
{
    static std::uint32_t next = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000000u | (1 + next++ % 0xfffffdu));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            const int small = 4096;  // a peer that stops reading is felt soon
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

void resetClose(int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture* f = new Fixture;  // one server for the whole run
    const int opensBefore = f->opens, closesBefore = f->closes;
    int fd = connectPeer(f->server.Port());
    if (fd < 0)
        return 0;
    sockaddr_in self{};
    socklen_t selfLength = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength);
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &self.sin_addr, address, sizeof address);
    std::snprintf(f->expected, sizeof f->expected, "%s:%u", address, static_cast<unsigned>(ntohs(self.sin_port)));
    for (int i = 0; i < 1000 && f->opens == opensBefore; ++i)
        f->run(1);
    if (f->opens != opensBefore + 1)
        std::abort();

    Input in(data, size);
    std::vector<char> scratch(65536);
    bool peerGone = false;
    while (in.more() && !peerGone) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {  // raw bytes
            std::size_t length = in.byte() * ((op & 0x80) ? 16u : 1u);
            const std::uint8_t* p = in.take(length);
            if (length > 0)
                (void)::send(fd, p, length, MSG_NOSIGNAL);
            break;
        }
        case 1: {  // a well-formed header, the length and byte order chosen
            std::string h;
            const bool msb = (op & 0x10) != 0;
            ipctest::Put32(h, IPC_ILTransmission::kMagic, msb);
            ipctest::Put32(h, in.byte(), msb);
            ipctest::Put32(h, static_cast<std::uint32_t>(in.byte()) << ((op >> 5) & 7), msb);
            (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
            break;
        }
        case 2:  // the clock moves on
            virtualNow += std::chrono::milliseconds(100 * (in.byte() + 1));
            break;
        case 3:
            f->run(1 + in.byte() % 16);
            break;
        case 4:  // the peer reads what is there
            while (::recv(fd, scratch.data(), scratch.size(), 0) > 0) {
            }
            break;
        case 5:
            ::shutdown(fd, SHUT_WR);
            break;
        case 6:
            peerGone = true;
            break;
        case 7: {  // the server's own side
            if (f->open == nullptr)
                break;
            const std::uint8_t what = in.byte();
            if (what % 4 == 0)
                f->open->Close();
            else if (what % 4 == 1)
                f->open->Abort();
            else
                f->open->Send(what, scratch.data(), static_cast<std::size_t>(what) * 64);
            break;
        }
        }
        f->run(2);
    }
    resetClose(fd);
    // The peer is gone: the end is noticed at once, or at the latest when the
    // deadlines have passed on the virtual clock.
    for (int i = 0; i < 200 && f->open != nullptr; ++i) {
        f->run(1);
        virtualNow += 500ms;
    }
    if (f->open != nullptr || f->closes != closesBefore + 1 || f->server.Connections() != 0) {
        std::fprintf(stderr, "service link: still open %d (open %d, queued %zu), closes %d of %d, connections %zu\n",
                     f->open != nullptr, f->open != nullptr && f->open->Open(),
                     f->open != nullptr ? f->open->QueuedBytes() : 0, f->closes - closesBefore, 1,
                     f->server.Connections());
        std::abort();
    }
    return 0;
}
