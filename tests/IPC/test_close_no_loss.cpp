// Closing a connection right after its last message has been handed to the
// socket must not lose that message: the peer reads every byte and then a
// clean end of stream, however slowly it reads.
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_oBuffer.h"
#include "support/ConnRecorders.h"
#include "support/TestSupport.h"
#include "support/Wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

const unsigned int kLoopback = inet_addr("127.0.0.1");
constexpr auto kLimit = std::chrono::seconds(30);

char patternByte(std::size_t message, std::size_t offset)
{
    return static_cast<char>((offset * 131 + message * 17 + (offset >> 12)) & 0xFF);
}

// A sender that only sends; any failure is recorded.
class Sender : public IPC_QTransmission {
public:
    explicit Sender(Vsk_EventLoop& loop) : loop_(loop) {}

    void Send(int type, std::size_t message, std::size_t length)
    {
        auto* buffer = new Vsk_oBuffer(length);
        for (std::size_t i = 0; i < length; ++i)
            buffer->put(patternByte(message, i));
        ASSERT_EQ(TransmitMessage(type, buffer), 0);
    }

    std::vector<unsigned long> errors;

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        loop_.Select(this, fd, conditions);
    }
    void Error() override { errors.push_back(VskGError.Get()); }
    void HeaderReceived(int, unsigned long) override { ADD_FAILURE() << "nothing to receive"; }
    void MessageReceived(int, char*, unsigned long) override
    {
        ADD_FAILURE() << "nothing to receive";
    }

private:
    Vsk_EventLoop& loop_;
};

// Reads the whole stream in small pieces with pauses, on its own thread,
// after optionally sending bytes that the sender never reads.
class SlowReader {
public:
    SlowReader(int fd, std::size_t unreadBytes) : fd_(fd)
    {
        timeval t{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        if (unreadBytes > 0) {
            std::vector<char> noise(unreadBytes, 'x');
            WriteAll(fd_, noise.data(), noise.size());
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReader()
    {
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // Waits for the end of the stream; answers 0 for a clean end, else the
    // error that ended it.
    int Finish()
    {
        thread_.join();
        return end_;
    }
    const std::vector<char>& Bytes() const { return bytes_; }

private:
    void run()
    {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        char piece[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
            if (n == 0) {
                end_ = 0;
                return;
            }
            // The receive time-out only bounds one wait: a sender slowed down
            // by a loaded machine (or the memory checker) is waited for until
            // the deadline.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n < 0) {
                end_ = errno;
                return;
            }
            bytes_.insert(bytes_.end(), piece, piece + n);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        end_ = ETIMEDOUT;
    }

    int fd_;
    std::vector<char> bytes_;
    int end_ = -1;
    std::thread thread_;
};

// Checks that `stream` holds exactly the messages of `sizes`, in order.
void expectMessages(const std::vector<char>& stream, const std::vector<std::size_t>& sizes)
{
    std::size_t at = 0;
    for (std::size_t m = 0; m < sizes.size(); ++m) {
        SCOPED_TRACE("message " + std::to_string(m));
        ASSERT_GE(stream.size(), at + IPC_ILTransmission::kHeaderLength)
            << "stream ends " << stream.size() << " bytes in";
        EXPECT_EQ(Get32(&stream[at]), IPC_ILTransmission::kMagic);
        EXPECT_EQ(Get32(&stream[at + 4]), m + 1);
        ASSERT_EQ(Get32(&stream[at + 8]), sizes[m]);
        at += IPC_ILTransmission::kHeaderLength;
        ASSERT_GE(stream.size(), at + sizes[m]) << "body cut off at " << stream.size() - at;
        for (std::size_t i = 0; i < sizes[m]; ++i)
            if (stream[at + i] != patternByte(m, i)) {
                ADD_FAILURE() << "body differs at byte " << i;
                break;
            }
        at += sizes[m];
    }
    EXPECT_EQ(stream.size(), at) << "bytes beyond the last message";
}

enum class Origin { Connector, Listener };

// A connected pair: `sending` made by the connector (non-blocking) or
// accepted by the listening endpoint (as accepted); `reading` a plain socket.
struct Connection {
    SOCKET sending = INVALID_SOCKET;
    int reading = -1;
};

Connection connect(Origin origin, Vsk_EventLoop& loop)
{
    Connection c;
    if (origin == Origin::Connector) {
        int listening = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        ::bind(listening, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listening, 1);
        RecordingConnector connector(&loop);
        if (connector.Connect(kLoopback, LocalPort(listening), 0) == 0 &&
            loop.RunUntil([&] { return !connector.established.empty(); }, kLimit)) {
            c.sending = connector.established[0];
            connector.established.clear();
            c.reading = ::accept(listening, nullptr, nullptr);
        }
        ::close(listening);
        return c;
    }
    RecordingListener listener(&loop);
    if (listener.Init(0) != 0)
        return c;
    c.reading = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(LocalPort(static_cast<int>(listener.lastSelected))));
    sa.sin_addr.s_addr = kLoopback;
    if (::connect(c.reading, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        loop.RunUntil([&] { return !listener.accepted.empty(); }, kLimit))
        c.sending = static_cast<SOCKET>(listener.take());
    listener.Terminate();
    return c;
}

}  // namespace

// A close requested while the last message is in flight is carried out in
// MessageTransmitted, when the tail of the message is still in the socket
// buffers: the slow peer must still get all of it, then a clean end.
TEST(CloseNoLoss, SlowPeerGetsEveryByteThenEndOfStream)
{
    struct Case {
        const char* name;
        Origin origin;
        std::vector<std::size_t> sizes;
        std::size_t unreadBytes;  // sent by the peer and never read by the sender
    };
    const Case cases[] = {
        {"8 MiB, connector", Origin::Connector, {8u << 20}, 0},
        {"8 MiB, listener", Origin::Listener, {8u << 20}, 0},
        {"three messages, connector", Origin::Connector, {1u << 20, 100000, 3u << 20}, 0},
        {"three messages, listener", Origin::Listener, {1u << 20, 0, 3u << 20}, 0},
        {"three messages, unread input", Origin::Listener, {2u << 20, 7, 2u << 20}, 3000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Vsk_EventLoop loop;
        Connection c = connect(k.origin, loop);
        ASSERT_NE(c.sending, INVALID_SOCKET);
        ASSERT_GE(c.reading, 0);
        SlowReader reader(c.reading, k.unreadBytes);

        Sender sender(loop);
        ASSERT_EQ(sender.SetSock(static_cast<int>(c.sending)), 0);
        for (std::size_t m = 0; m < k.sizes.size(); ++m)
            sender.Send(static_cast<int>(m + 1), m, k.sizes[m]);
        sender.CloseConnection();
        // All but the first message wait, and the close behind them.
        EXPECT_EQ(sender.QueuedRequests(), k.sizes.size());

        EXPECT_TRUE(loop.RunUntil([&] { return sender.IsConnectionClosed() != 0; }, kLimit));
        EXPECT_EQ(sender.QueuedRequests(), 0u);
        EXPECT_TRUE(sender.errors.empty());

        const int end = reader.Finish();
        EXPECT_EQ(end, 0) << "the stream did not end cleanly: " << std::strerror(end);
        expectMessages(reader.Bytes(), k.sizes);
    }
}
