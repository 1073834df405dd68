// The socket layer, the socket wrapper and the plain network device.
#include "framework/Com_INetDevice.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"
#include "framework/Vsk_SocketWrapper.h"
#include "support/AllocationCounter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>


using ipctest::arrayAllocations;
using ipctest::IsOpen;

namespace {

bool isNonBlocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(SocketLayer, IoctlFionbioSwitchesMode)
{
    ipctest::UnixPair p;
    // Argument, then the mode fcntl must show afterwards.
    const struct {
        unsigned long argument;
        bool nonBlocking;
    } steps[] = {{1, true}, {0, false}, {7, true}, {7, true}, {0, false}};
    // The steps run in order on one socket: 7 must set the mode just as 1 does, the repeated 7
    // must leave it set, and 0 must clear it.
    for (const auto& s : steps) {
        unsigned long arg = s.argument;
        EXPECT_EQ(ioctlsocket(p.a(), FIONBIO, &arg), 0);
        EXPECT_EQ(isNonBlocking(p.a()), s.nonBlocking) << "argument " << s.argument;
    }
}

TEST(SocketLayer, IoctlFionreadFillsWholeArgument)
{
    ipctest::UnixPair p;
    ASSERT_TRUE(ipctest::WriteAll(p.b(), "12345", 5));
    // Starts with every bit set: if only a 32-bit count were stored into a 64-bit unsigned long,
    // the other half would stay ones and the comparison with 5 would fail.
    unsigned long pending = ~0UL;
    EXPECT_EQ(ioctlsocket(p.a(), FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5u);
}

TEST(SocketLayer, ClosesocketCloses)
{
    ipctest::UnixPair p;
    const int fd = p.releaseA();
    EXPECT_EQ(closesocket(fd), 0);
    EXPECT_FALSE(IsOpen(fd));
}

constexpr unsigned long kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;

struct MessageCase {
    unsigned long number;
    const char* exact;  // the whole text, or null when any named text will do
    bool hasText;
};

// Test names and failure output name the number alone.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.number; }

class FormatMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FormatMessage, TextForSocketNumbersOnly)
{
    const MessageCase& c = GetParam();
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that receives the new text, hence the cast and the zero size below.
    char* text = nullptr;
    const long before = arrayAllocations.load();
    const unsigned long n = FormatMessageA(kFlags, nullptr, c.number, 0x400,
                                           reinterpret_cast<char*>(&text), 0, nullptr);
    // A number without text must leave no trace: length 0, the pointer still null and no array
    // allocated on the way.
    if (!c.hasText) {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(arrayAllocations.load(), before);
        return;
    }
    ASSERT_NE(text, nullptr);
    // Proves that the counter notices this allocation; otherwise the unchanged count expected for
    // numbers without text would show nothing.
    EXPECT_GT(arrayAllocations.load(), before) << "the counter should see the text's allocation";
    EXPECT_EQ(n, std::strlen(text));
    EXPECT_EQ(std::strchr(text, '\n'), nullptr);
    if (c.exact)
        EXPECT_STREQ(text, c.exact);
    else
        EXPECT_EQ(std::string(text).find("unknown"), std::string::npos) << text;
    EXPECT_EQ(LocalFree(text), nullptr);
}

// 9999 and 10000 sit on either side of the lower edge: the first gives no text, the second the
// generic one carrying its number.
INSTANTIATE_TEST_SUITE_P(
    SocketLayer, FormatMessage,
    ::testing::Values(MessageCase{10054, nullptr, true}, MessageCase{10061, nullptr, true},
                      MessageCase{10035, nullptr, true},
                      MessageCase{10999, "unknown socket error 10999", true},
                      MessageCase{10000, "unknown socket error 10000", true},
                      MessageCase{0, nullptr, false}, MessageCase{9, nullptr, false},
                      MessageCase{9999, nullptr, false}, MessageCase{121003, nullptr, false}),
    [](const ::testing::TestParamInfo<MessageCase>& i) { return "Number" + std::to_string(i.param.number); });

TEST(SocketLayer, FormatMessageIntoCallerBuffer)
{
    // Prefilled so that a call which wrote nothing would fail the comparison. Without the allocate
    // flag the text goes straight into this array, with its size as the limit.
    char buffer[128] = "untouched";
    const unsigned long n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 10999, 0, buffer,
                                           sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, "unknown socket error 10999");
    EXPECT_EQ(n, std::strlen(buffer));
    // Nowhere to put the text: nothing is produced.
    EXPECT_EQ(FormatMessageA(kFlags, nullptr, 10054, 0, nullptr, 0, nullptr), 0u);
}

TEST(SocketWrapper, RefersWithoutOwning)
{
    ipctest::UnixPair p;
    EXPECT_EQ(static_cast<SOCKET>(Vsk_SocketWrapper()), INVALID_SOCKET);
    {
        // Both wrappers are destroyed at the end of this block, so the check after it shows that
        // neither the original nor the copy closes the socket.
        Vsk_SocketWrapper w(p.a());
        Vsk_SocketWrapper copy(w);
        EXPECT_EQ(static_cast<SOCKET>(copy), static_cast<SOCKET>(p.a()));
        EXPECT_EQ(Vsk_SocketWrapper::EnableSIOFastPath(w), 0);
    }
    EXPECT_TRUE(IsOpen(p.a()));
}

TEST(NetDevice, CreateUsesSocketAndDeletingDoesNotClose)
{
    ipctest::UnixPair p;
    Vsk_SocketWrapper w(p.a());
    std::unique_ptr<Com_INetDevice> d(Com_INetDevice::Create(w, Com_INetDevice::PLAIN, false));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(static_cast<SOCKET>(d->wrapper), static_cast<SOCKET>(p.a()));
    EXPECT_EQ(d->Write("abc", 3, 0), 3);
    // Zeroed and one byte longer than the three read, which leaves buf[3] as the terminator for
    // the string comparison.
    char buf[4] = {};
    ASSERT_TRUE(ipctest::ReadAll(p.b(), buf, 3));
    EXPECT_STREQ(buf, "abc");
    d.reset();
    EXPECT_TRUE(IsOpen(p.a()));
}

// Writing to a peer that has gone: -1 with EPIPE, and no SIGPIPE (which
// would end this process).
TEST(NetDevice, WriteToClosedPeerIsEpipeNotSignal)
{
    // Restores the default action, since a signal ignored earlier or by inheritance would hide a
    // raised SIGPIPE and let the test pass.
    std::signal(SIGPIPE, SIG_DFL);
    {
        SCOPED_TRACE("unix stream");
        ipctest::UnixPair p;
        ::close(p.releaseB());
        Vsk_SocketWrapper w(p.a());
        Com_INetDevice d(w);
        errno = 0;
        EXPECT_EQ(d.Write("x", 1, 0), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    {
        SCOPED_TRACE("tcp");
        ipctest::TcpPair p;
        ::close(p.releaseB());
        Vsk_SocketWrapper w(p.a());
        Com_INetDevice d(w);
        // Wait for the peer's FIN, provoke its reset, wait for that.
        pollfd pf{p.a(), POLLIN, 0};
        ASSERT_EQ(::poll(&pf, 1, 5000), 1);
        // This write still succeeds: TCP accepts the byte locally, and only the closed peer's
        // answer makes later writes fail.
        EXPECT_EQ(d.Write("x", 1, 0), 1);
        // poll reports POLLERR and POLLHUP even when not asked. POLLIN is dropped because the FIN
        // already received keeps it ready and each poll would return at once; now 100 waits of 50
        // ms allow about 5 seconds.
        pf.events = 0;
        for (int i = 0; i < 100 && !(pf.revents & (POLLERR | POLLHUP)); ++i)
            ::poll(&pf, 1, 50);
        errno = 0;
        EXPECT_EQ(d.Write("y", 1, 0), -1);
        EXPECT_EQ(errno, EPIPE);
    }
}

TEST(NetDevice, ReadResults)
{
    ipctest::UnixPair p;  // blocking
    Vsk_SocketWrapper w(p.a());
    Com_INetDevice d(w);
    char buf[16];
    // Empty blocking socket: answers at once.
    errno = 0;
    EXPECT_EQ(d.Read(buf, sizeof buf, 0), -1);
    EXPECT_TRUE(Vsk_IsWouldBlock(errno)) << errno;
    // The quick answer must not come from switching the socket itself to non-blocking mode.
    EXPECT_FALSE(isNonBlocking(p.a()));

    ASSERT_TRUE(ipctest::WriteAll(p.b(), "hello", 5));
    EXPECT_EQ(d.Read(buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ::close(p.releaseB());
    EXPECT_EQ(d.Read(buf, sizeof buf, 0), 0);
}

// Yes while reads fill the request, broken by one no after kMaxPendingChain
// yes answers in a row; no after a short or failed read.
TEST(NetDevice, HasPendingInputChainIsBounded)
{
    ipctest::UnixPair p;
    Vsk_SocketWrapper w(p.a());
    Com_INetDevice d(w);
    const int k = Com_INetDevice::kMaxPendingChain;
    // Enough for both rounds and a remainder: the loop takes 2k + 2 of the 3k bytes and leaves k -
    // 2. With k = 16 that is 34 of 48, leaving 14. The remainder has to be above 0 and below 64
    // for the short read further down.
    const std::string data(3 * k, 'z');
    ASSERT_TRUE(ipctest::WriteAll(p.b(), data.data(), data.size()));

    char c;
    std::string answers;
    for (int i = 0; i < 2 * (k + 1); ++i) {
        ASSERT_EQ(d.Read(&c, 1, 0), 1);
        answers += d.HasPendingInput() ? 'y' : 'n';
    }
    // The second identical round shows that the count restarts after a no.
    const std::string round = std::string(k, 'y') + "n";
    EXPECT_EQ(answers, round + round);

    char buf[64];
    EXPECT_GT(d.Read(buf, sizeof buf, 0), 0);  // short: takes the rest
    EXPECT_EQ(d.HasPendingInput(), 0);
    EXPECT_EQ(d.Read(buf, sizeof buf, 0), -1);
    EXPECT_EQ(d.HasPendingInput(), 0);

    // A newly attached socket starts afresh; an empty wrapper detaches.
    ipctest::UnixPair q;
    Vsk_SocketWrapper other(q.a());
    d.AttachSocket(other);
    EXPECT_EQ(static_cast<SOCKET>(d.wrapper), static_cast<SOCKET>(q.a()));
    // The last answer was no after a failed read, so a yes before any read on the new socket shows
    // that attaching reset the state.
    EXPECT_NE(d.HasPendingInput(), 0);
    Vsk_SocketWrapper none;
    d.AttachSocket(none);
    EXPECT_EQ(static_cast<SOCKET>(d.wrapper), INVALID_SOCKET);
    EXPECT_TRUE(IsOpen(q.a()));
}

}  // namespace
