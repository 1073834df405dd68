// The demo's client: the exchange over a named service, and the raw check
// of the oversize refusal.
#include "DemoClient.h"

#include "../BodyPattern.h"
#include "DemoCommon.h"
#include "IPC/IPC_Address.h"
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceReactor.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_SocketOptions.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace demo {

// A blocking connection to the named local Unix socket; -1 (logged) when none.
int ConnectLocal();

namespace {

using Clock = std::chrono::steady_clock;

// Sends each message, waits for its echo and compares it byte for byte.
class EchoClient : public IPC_AceInterface {
public:
    // Keeps references to the list and the counters, so both must outlive the client.
    EchoClient(ACE_Reactor* reactor, const std::vector<std::size_t>& sizes, ExchangeStats& stats)
        : IPC_AceInterface(reactor), sizes_(sizes), stats_(stats)
    {
    }
    ~EchoClient() override = default;

    // A failure at any step returns non-zero, except keepalive, whose failure is only logged. The
    // header reception is set up before the first send.
    int Start(bool local)
    {
        if (local)
            return StartLocal();
        if (OpenConnection(kServiceName) != 0)
            return -1;
        if (IPC_SetKeepAlive(GetSocket(), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes) != 0)
            VSK_LOG(3, "EchoClient::Start", "No keepalive: %s\n", IPC_ErrorText(VskGError.Get()));
        if (ReceiveHeader() != 0)
            return -1;
        return send_next();
    }

    // The service by name on its Unix socket: a blocking connect, as
    // OpenConnection's, and no keepalive, which a Unix socket does not have.
    int StartLocal()
    {
        const int fd = ConnectLocal();
        if (fd < 0 || SetSock(static_cast<SOCKET>(fd)) != 0)
            return -1;
        if (ReceiveHeader() != 0)
            return -1;
        return send_next();
    }

    // Any error or corrupted echo also ends the exchange, so RunClient stops without waiting for
    // its deadline.
    bool finished() const { return goodbyeSent_ || failed(); }
    bool failed() const { return stats_.errors != 0 || stats_.corrupted != 0; }

protected:
    void HeaderReceived(int, unsigned long length) override
    {
        // Only the announced echo of what was sent is accepted: a wrong length
        // is refused before anything is allocated for it.
        if (length != out_.size()) {
            ++stats_.corrupted;
            CloseConnection();
            return;
        }
        // Sized before data() is taken, and left alone until the next header, since the body is
        // received straight into it.
        in_.resize(length);
        ReceiveMessage(in_.data());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        // The length test keeps memcmp away from the possibly null pointers of an empty body, such
        // as that of the first message.
        if (type != typeOf(next_) || length != out_.size() ||
            (length != 0 && std::memcmp(data, out_.data(), length) != 0)) {
            ++stats_.corrupted;
            CloseConnection();
            return;
        }
        ++stats_.messages;
        stats_.bytesEchoed += length;
        ++next_;
        // Reception of the next header is requested before the next message goes out; after the
        // last echo, send_next sends the end of session instead.
        if (ReceiveHeader() == 0)
            send_next();
    }

    void MessageTransmitted() override
    {
        // Ordinary messages complete here too; only a completion after the goodbye was queued ends
        // the exchange.
        if (goodbyeQueued_)
            goodbyeSent_ = true;
    }

    void Error() override
    {
        ++stats_.errors;
        IPC_AceInterface::Error();
    }

private:
    int send_next()
    {
        // With 15 sizes, next_ 0 to 14 send messages and 15 sends the goodbye; an empty list sends
        // it at once.
        if (next_ == sizes_.size()) {
            goodbyeQueued_ = true;
            return TransmitMessage(kEndOfSession, nullptr, 0);
        }
        // out_ can be refilled because one message is under way at a time: its echo has been
        // compared before next_ moves on.
        FillBody(out_, static_cast<std::uint32_t>(next_), sizes_[next_]);
        stats_.bytesSent += out_.size();
        if (out_.size() > stats_.largest)
            stats_.largest = out_.size();
        return TransmitMessage(typeOf(next_), out_.data(), out_.size());
    }

    // Index 0 gives -1, index 5 gives 5.
    static int typeOf(std::size_t index) { return index == 0 ? kFirstType : static_cast<int>(index); }

    const std::vector<std::size_t>& sizes_;
    ExchangeStats& stats_;
    std::size_t next_ = 0;
    std::vector<char> out_, in_;
    bool goodbyeQueued_ = false;
    bool goodbyeSent_ = false;
};

}  // namespace

std::vector<std::size_t> MessageSizes(std::size_t count, unsigned long maxMessage)
{
    std::vector<std::size_t> sizes = {0,     1,         11,        12,          13,           100,
                                      4095,  4096,      4097,      65535,       65536,        65537,
                                      1 << 20, (3 << 20) + 7, 6 << 20};
    // A fixed seed with plain remainders gives the same sizes on every run.
    std::mt19937 random(1234567);
    while (sizes.size() < count) {
        // Of 1000 picks, 700 allow up to 256 bytes, 250 up to 4096, 45 up to 256 KiB and 5 up to 4
        // MiB.
        const unsigned pick = random() % 1000;
        std::size_t limit = 256;
        if (pick >= 995)
            limit = 4 << 20;
        else if (pick >= 950)
            limit = 256 << 10;
        else if (pick >= 700)
            limit = 4096;
        sizes.push_back(random() % (limit + 1));
    }
    // Also cuts the fixed list when count is under 15: a count of 3 leaves 0, 1 and 11.
    sizes.resize(count);
    // Large sizes are lowered, not dropped, so the count holds: with a maximum of 4096, 65535
    // becomes 4096.
    for (std::size_t& size : sizes)
        if (size > maxMessage)
            size = maxMessage;
    return sizes;
}

ExchangeStats RunClient(const std::vector<std::size_t>& sizes, int seconds, bool local)
{
    ExchangeStats stats;
    RaiseDescriptorLimit();
    IPC_AceReactor reactor;
    EchoClient client(&reactor, sizes, stats);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    // The error counted here makes finished() true, so the loop below is skipped.
    if (client.Start(local) != 0)
        ++stats.errors;
    while (!client.finished() && Clock::now() < end) {
        // Each round waits at most 100 ms, so the deadline is checked even when no traffic comes.
        // The value is made afresh because ACE may reduce it.
        ACE_Time_Value wait(0, 100000);
        reactor.handle_events(wait);
    }
    // A failed exchange counts as finished, not as timed out.
    stats.timedOut = !client.finished();
    stats.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    client.CloseConnection();
    return stats;
}

int ConnectLocal()
{
    IPC_Address path;
    if (IPC_Address::LocalService(kServiceName, false, path) != 0)
        return -1;
    sockaddr_storage sa{};
    const socklen_t length = path.ToSocketAddress(sa);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // When socket() itself fails, -1 falls through to the final return. On success the caller owns
    // the descriptor.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
        VSK_LOG(3, "ConnectLocal", "cannot connect to %s: errno %d\n", path.Text().c_str(), errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool OversizeHeaderIsRefused(int port, bool local)
{
    const int fd = local ? ConnectLocal() : ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // After 5 s of silence recv fails with EAGAIN, which leaves refused false.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = false;
    if (local || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        // The last four bytes announce the length 0xFFFFFFFF; no body follows.
        const unsigned char header[12] = {0x58, 0x35, 0x54, 0x88, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
        // MSG_NOSIGNAL turns a connection already closed into an error return instead of SIGPIPE.
        if (::send(fd, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header)) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, 0);
            // An orderly close reads as 0 and an abrupt one as ECONNRESET; a byte received or a
            // timeout is no refusal.
            refused = n == 0 || (n < 0 && errno == ECONNRESET);
        }
    }
    ::close(fd);
    return refused;
}

}  // namespace demo
