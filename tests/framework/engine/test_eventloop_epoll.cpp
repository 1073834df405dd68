// The event loop's kernel side: interest changes reach the kernel as their
// net difference, another listener's selection is a new watch, a number
// closed and reused is registered afresh, a
// refused descriptor is known at once, a hang-up nobody watches does not
// wake the loop, and steady message traffic makes no epoll_ctl call.
#include "IPC/IPC_ILTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"
#include "support/LoopProbe.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using L = Vsk_Listener;

using Probe = LoopProbe;

struct ChangeCase {
    const char* scenario;
    std::vector<unsigned short> selects;  // made in one round on an input watch
    std::uint64_t controlCalls;           // epoll_ctl calls they cost
    std::vector<unsigned short> reported; // with the socket readable and writable
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.scenario; }

class NetDifference : public ::testing::TestWithParam<ChangeCase> {};

// An input watch the kernel holds; a round's selects reach the kernel as one
// change or none.
TEST_P(NetDifference, OneControlCallOrNone)
{
    const ChangeCase& c = GetParam();
    Vsk_EventLoop loop;
    ipctest::UnixPair p;
    Probe probe(loop);
    probe.Select(p.a(), L::IN);
    EXPECT_EQ(loop.RunOnce(0), 0);
    const std::uint64_t before = Vsk_EventLoopProbe::ControlCalls(loop);
    for (unsigned short s : c.selects)
        probe.Select(p.a(), s);
    ASSERT_EQ(::write(p.b(), "x", 1), 1);
    EXPECT_EQ(loop.RunOnce(0), static_cast<int>(c.reported.size()));
    EXPECT_EQ(Vsk_EventLoopProbe::ControlCalls(loop) - before, c.controlCalls);
    EXPECT_EQ(probe.conditions, c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, NetDifference,
    ::testing::Values(
        // withdrawn and wanted again: nothing changed
        ChangeCase{"WithdrawThenIn", {L::NONE, L::IN}, 0, {L::IN}},
        // output wanted and given up again before the wait
        ChangeCase{"OutThenBack", {L::INOUT, L::IN}, 0, {L::IN}},
        // output newly wanted: answered without the kernel
        ChangeCase{"OutAdded", {L::INOUT}, 0, {L::IN, L::OUT}},
        ChangeCase{"Withdrawn", {L::NONE}, 1, {}},
        ChangeCase{"WithdrawnAfterChanges", {L::NONE, L::IN, L::NONE}, 1, {}}),
    [](const ::testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.scenario); });

// An input watch the kernel holds, and in the same round another listener
// selects the number, after the first one's withdrawal or over its watch:
// that is a new watch, registered at once, not the first one's going on
// with the registration (which only its own listener may resume); the
// input goes to the second listener alone.
TEST(EventLoopEpoll, AnotherListenersSelectionIsANewWatch)
{
    const struct {
        const char* scenario;
        bool withdrawnFirst;
    } cases[] = {
        {"after the first one's withdrawal", true},
        {"over the first one's watch", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Vsk_EventLoop loop;
        ipctest::UnixPair p;
        Probe first(loop);
        Probe second(loop);
        first.Select(p.a(), L::IN);
        EXPECT_EQ(loop.RunOnce(0), 0);
        const std::uint64_t before = Vsk_EventLoopProbe::ControlCalls(loop);
        if (c.withdrawnFirst)
            first.Select(p.a(), L::NONE);
        second.Select(p.a(), L::IN);
        EXPECT_EQ(Vsk_EventLoopProbe::ControlCalls(loop) - before, 1u);
        EXPECT_EQ(loop.WatchCount(), 1u);
        ASSERT_EQ(::write(p.b(), "x", 1), 1);
        EXPECT_EQ(loop.RunOnce(0), 1);
        EXPECT_TRUE(first.conditions.empty());
        EXPECT_EQ(second.conditions, std::vector<unsigned short>{L::IN});
    }
}

// A TCP listener on loopback and a way to accept into the lowest free number.
struct Server {
    ipctest::ListeningPort listening;
    // A connected client socket and the accepted end.
    std::pair<int, int> Connect() const
    {
        const int c = ipctest::ConnectLoopback(listening.port());
        EXPECT_GE(c, 0);
        const int s = ::accept(listening.fd(), nullptr, nullptr);
        return {c, s};
    }
};

// A watched socket is closed through the socket layer and a new connection
// is accepted into the same number within the same round, for the same
// listener: the new socket is registered afresh and its input reported, and
// nothing of the old socket reaches it, even while another descriptor still
// refers to the old one.
TEST(EventLoopEpoll, ClosedNumberReusedIsRegisteredAfresh)
{
    for (bool oldKeptOpen : {false, true}) {
        SCOPED_TRACE(oldKeptOpen ? "the old socket still open through a duplicate" : "the old socket gone");
        Server server;
        Vsk_EventLoop loop;
        Probe probe(loop);
        auto [client1, accepted1] = server.Connect();
        auto [client2, accepted2] = server.Connect();
        // Move the second connection out of the way of the first's number.
        const int spare = ::dup(accepted2);
        ::close(accepted2);
        probe.Select(static_cast<SOCKET>(accepted1), L::IN);
        EXPECT_EQ(loop.RunOnce(0), 0);

        const int number = accepted1;
        const int duplicate = oldKeptOpen ? ::dup(accepted1) : -1;
        probe.Select(static_cast<SOCKET>(number), L::NONE);
        closesocket(static_cast<SOCKET>(number));
        ASSERT_EQ(::dup2(spare, number), number) << "the new socket takes the old number";
        ::close(spare);
        probe.Select(static_cast<SOCKET>(number), L::IN);

        // The old connection's peer writes: its socket is not watched.
        ASSERT_EQ(::write(client1, "o", 1), 1);
        EXPECT_EQ(loop.RunOnce(20), 0);
        EXPECT_TRUE(probe.conditions.empty());
        // The new connection's peer writes: reported.
        ASSERT_EQ(::write(client2, "n", 1), 1);
        EXPECT_EQ(loop.RunOnce(1000), 1);
        EXPECT_EQ(probe.conditions, std::vector<unsigned short>{L::IN});
        char c = 0;
        EXPECT_EQ(::recv(number, &c, 1, MSG_DONTWAIT), 1);
        EXPECT_EQ(c, 'n');

        probe.Select(static_cast<SOCKET>(number), L::NONE);
        closesocket(static_cast<SOCKET>(number));
        if (duplicate >= 0)
            ::close(duplicate);
        ::close(client1);
        ::close(client2);
    }
}

struct RefusedCase {
    const char* scenario;
    bool regularFile;    // else a closed number
    int error;
    unsigned short wanted;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.scenario; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// A descriptor the kernel refuses: Watch answers -1 with the reason and
// watches nothing; Select keeps the watch and reports the wanted conditions.
TEST_P(Refused, KnownAtOnce)
{
    const RefusedCase& c = GetParam();
    // The loops first, so that the closed number stays free.
    Vsk_EventLoop watching, selecting;
    int fd;
    if (c.regularFile) {
        char name[] = "/tmp/eventloop_refusedXXXXXX";
        fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
    } else {
        int pfd[2];
        ASSERT_EQ(::pipe(pfd), 0);
        ::close(pfd[1]);
        fd = pfd[0];
        ::close(fd);
    }
    {
        Vsk_EventLoop& loop = watching;
        Probe probe(loop);
        errno = 0;
        EXPECT_EQ(loop.Watch(&probe, static_cast<SOCKET>(fd), c.wanted), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(loop.WatchCount(), 0u);
        EXPECT_EQ(loop.RunOnce(0), 0);
        EXPECT_TRUE(probe.conditions.empty());
    }
    {
        Vsk_EventLoop& loop = selecting;
        Probe probe(loop);
        probe.Select(static_cast<SOCKET>(fd), c.wanted);
        EXPECT_EQ(loop.WatchCount(), 1u);
        std::vector<unsigned short> expected;
        if (c.wanted & L::IN)
            expected.push_back(L::IN);
        if (c.wanted & L::OUT)
            expected.push_back(L::OUT);
        EXPECT_EQ(loop.RunOnce(0), static_cast<int>(expected.size()));
        EXPECT_EQ(probe.conditions, expected);
        probe.Select(static_cast<SOCKET>(fd), L::NONE);
        EXPECT_EQ(loop.WatchCount(), 0u);
    }
    if (c.regularFile)
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, Refused,
    ::testing::Values(RefusedCase{"ClosedNumberInput", false, EBADF, L::IN},
                      RefusedCase{"ClosedNumberBoth", false, EBADF, L::INOUT},
                      RefusedCase{"RegularFileInput", true, EPERM, L::IN},
                      RefusedCase{"RegularFileOutput", true, EPERM, L::OUT}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.scenario); });

struct HangUpCase {
    const char* scenario;
    std::function<void(Vsk_EventLoop&, Probe&, int fd)> leave;  // how the watch is left
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.scenario; }

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

// The peer of a socket nobody watches any more hangs up: the wait is not
// woken by it, and a wait without a limit ends at the next timer.
TEST_P(HangUp, UnwatchedDescriptorDoesNotWakeTheLoop)
{
    Vsk_EventLoop loop;
    ipctest::UnixPair p;
    Probe probe(loop);
    probe.Select(p.a(), L::IN);
    EXPECT_EQ(loop.RunOnce(0), 0);
    GetParam().leave(loop, probe, p.a());
    ::close(p.releaseB());
    // Give the first round the withdrawal to apply.
    loop.RunOnce(0);
    bool fired = false;
    loop.RunAfter(20ms, [&] { fired = true; });
    EXPECT_EQ(loop.RunOnce(-1), 0);
    EXPECT_TRUE(fired) << "the wait ended before the timer";
    EXPECT_TRUE(probe.conditions.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, HangUp,
    ::testing::Values(
        HangUpCase{"Withdrawn", [](Vsk_EventLoop&, Probe& pr, int fd) { pr.Select(fd, L::NONE); }},
        HangUpCase{"WithdrawnAnonymously",
                   [](Vsk_EventLoop& loop, Probe&, int fd) { loop.Select(nullptr, fd, L::NONE); }},
        // output alone wanted and given up again, without a round between
        HangUpCase{"OutputOnlyThenNothing",
                   [](Vsk_EventLoop&, Probe& pr, int fd) {
                       pr.Select(fd, L::OUT);
                       pr.Select(fd, L::NONE);
                   }}),
    [](const ::testing::TestParamInfo<HangUpCase>& i) { return std::string(i.param.scenario); });

// Inside an input event the listener withdraws everything, then asks for
// output and input again (the byte layer's pattern when a message completes
// and the answer goes out): the output is reported in the same round, and
// no system call changes the kernel's interest.
TEST(EventLoopEpoll, OutputWantedInAnInputEventIsAnsweredInTheSameRound)
{
    Vsk_EventLoop loop;
    ipctest::UnixPair p;
    Probe probe(loop);
    probe.action = [&](SOCKET fd, unsigned short c) {
        if (c == L::IN) {
            char b;
            EXPECT_EQ(::recv(static_cast<int>(fd), &b, 1, MSG_DONTWAIT), 1);
            probe.Select(fd, L::NONE);
            probe.Select(fd, L::OUT);
            probe.Select(fd, L::INOUT);
        } else {
            EXPECT_EQ(::write(static_cast<int>(fd), "y", 1), 1);
            probe.Select(fd, L::IN);
        }
    };
    probe.Select(p.a(), L::IN);
    EXPECT_EQ(loop.RunOnce(0), 0);
    const std::uint64_t before = Vsk_EventLoopProbe::ControlCalls(loop);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::write(p.b(), "x", 1), 1);
        EXPECT_EQ(loop.RunOnce(1000), 2);
        char b;
        EXPECT_EQ(::recv(p.b(), &b, 1, MSG_DONTWAIT), 1);
    }
    EXPECT_EQ(probe.conditions, (std::vector<unsigned short>{L::IN, L::OUT, L::IN, L::OUT, L::IN, L::OUT}));
    EXPECT_EQ(Vsk_EventLoopProbe::ControlCalls(loop) - before, 0u);
}

// A writer whose socket fills keeps its output wanted: the loop then waits
// for writability, and reports it once the peer has drained the socket.
TEST(EventLoopEpoll, BlockedWriteWaitsForTheKernel)
{
    Vsk_EventLoop loop;
    ipctest::UnixPair p;
    ipctest::SetNonBlocking(p.a(), true);
    Probe probe(loop);
    int blocked = 0;
    probe.action = [&](SOCKET fd, unsigned short c) {
        if (c != L::OUT)
            return;
        char chunk[4096] = {};
        while (::send(static_cast<int>(fd), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
        ++blocked;  // OUT stays wanted, as a write that would block leaves it
    };
    probe.Select(p.a(), L::IN);
    EXPECT_EQ(loop.RunOnce(0), 0);
    probe.Select(p.a(), L::INOUT);
    EXPECT_EQ(loop.RunOnce(0), 1) << "the newly wanted output is answered without the kernel";
    EXPECT_EQ(loop.RunOnce(0), 0) << "the full socket is not reported writable again";
    char sink[65536];
    while (::recv(p.b(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(loop.RunOnce(1000), 1);
    EXPECT_EQ(blocked, 2);
    probe.Select(p.a(), L::NONE);
}

// Two message transmissions on one loop, over loopback TCP. Once warm, a
// pingpong and a stream of messages make no epoll_ctl call.
class Endpoint : public IPC_ILTransmission {
public:
    explicit Endpoint(Vsk_EventLoop& loop) : loop_(loop) {}
    std::function<void(int, unsigned long)> onMessage;
    std::function<void()> onTransmitted;
    int errors = 0;
    std::vector<char> buffer = std::vector<char>(4096);

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override { ++errors; }
    void HeaderReceived(int, unsigned long) override { ReceiveMessage(buffer.data()); }
    void MessageReceived(int type, char*, unsigned long length) override
    {
        if (onMessage)
            onMessage(type, length);
    }
    void MessageTransmitted() override
    {
        if (onTransmitted)
            onTransmitted();
    }

private:
    Vsk_EventLoop& loop_;
};

TEST(EventLoopEpoll, SteadyTrafficMakesNoControlCall)
{
    for (bool pingpong : {true, false}) {
        SCOPED_TRACE(pingpong ? "pingpong" : "stream");
        constexpr int kWarm = 50, kCount = 2000;
        Vsk_EventLoop loop;
        ipctest::TcpPair pair;
        ipctest::SetNonBlocking(pair.a(), true);
        ipctest::SetNonBlocking(pair.b(), true);
        Endpoint client(loop), server(loop);
        ASSERT_EQ(client.SetSock(static_cast<SOCKET>(pair.releaseA())), 0);
        ASSERT_EQ(server.SetSock(static_cast<SOCKET>(pair.releaseB())), 0);
        const std::string body(64, 'b');
        int sent = 0, received = 0;
        std::uint64_t atWarm = 0, atLast = 0;
        auto send = [&] {
            ++sent;
            if (sent == kWarm + 1)
                atWarm = Vsk_EventLoopProbe::ControlCalls(loop);
            if (sent == kWarm + kCount)
                atLast = Vsk_EventLoopProbe::ControlCalls(loop);
            client.TransmitMessage(1, body.data(), body.size());
        };
        server.onMessage = [&](int type, unsigned long length) {
            ++received;
            server.ReceiveHeader();
            if (pingpong)
                server.TransmitMessage(type, body.data(), length);
        };
        client.onMessage = [&](int, unsigned long) {
            client.ReceiveHeader();
            if (sent < kWarm + kCount)
                send();
        };
        client.onTransmitted = [&] {
            if (!pingpong && sent < kWarm + kCount)
                send();
        };
        server.ReceiveHeader();
        client.ReceiveHeader();
        send();
        ASSERT_TRUE(loop.RunUntil([&] { return received == kWarm + kCount; }, 30s));
        EXPECT_EQ(atLast - atWarm, 0u) << "epoll_ctl calls for " << kCount << " messages";
        EXPECT_EQ(client.errors + server.errors, 0);
        client.CloseConnection();
        server.CloseConnection();
    }
}

}  // namespace
