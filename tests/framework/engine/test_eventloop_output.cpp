// The plain event loop's output rounds without a poll: a listener that
// finishes a transfer inside its output event and asks for output again gets
// the next output event from the same poll result, within a bound that keeps
// every other descriptor polled, and never for a watch that ended meanwhile.
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "support/LoopProbe.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using L = Vsk_Listener;

using Probe = LoopProbe;

// Fills the send buffer of non-blocking `fd` until a write would block.
void FillSendBuffer(int fd)
{
    ipctest::SetNonBlocking(fd, true);
    char chunk[4096] = {};
    while (::send(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

// A writer that renews its output in every event keeps getting one output
// event per round, and a descriptor that became readable meanwhile is
// reported within the bound of rounds without a poll.
TEST(EventLoopOutput, RenewingWriterLeavesOthersPolledWithinTheBound)
{
    Vsk_EventLoop loop;
    ipctest::UnixPair w, r;
    Probe writer(loop), reader(loop);
    writer.action = [&](SOCKET fd, unsigned short c) {
        if (c == L::OUT) {
            writer.Select(fd, L::IN);
            writer.Select(fd, L::INOUT);
        }
    };
    writer.Select(static_cast<SOCKET>(w.a()), L::INOUT);
    reader.Select(static_cast<SOCKET>(r.a()), L::IN);
    ASSERT_EQ(loop.RunOnce(0), 1);
    ASSERT_EQ(::write(r.b(), "x", 1), 1);

    int rounds = 0;
    while (reader.conditions.empty() && rounds < 100) {
        loop.RunOnce(0);
        ++rounds;
    }
    EXPECT_EQ(reader.conditions, std::vector<unsigned short>{L::IN});
    EXPECT_LE(rounds, 17) << "the readable descriptor waited " << rounds << " rounds";
    EXPECT_EQ(writer.conditions.size(), static_cast<std::size_t>(rounds + 1));
    for (unsigned short c : writer.conditions)
        EXPECT_EQ(c, L::OUT);
}

struct EndCase {
    const char* scenario;
    std::vector<unsigned short> between;  // what the listener selects in between
    int reported;                         // output events in the next round
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.scenario; }

class EndedWatch : public ::testing::TestWithParam<EndCase> {};

// Inside its output event the listener fills the socket, so that it is no
// longer writable, and asks for output again. A watch that was ended in
// between (as a close does) must wait for a poll, which finds the socket
// full; one that kept its input is reported from the old result, and the
// byte layer's write then finds the full buffer.
TEST_P(EndedWatch, OnlyALivingWatchIsReportedWithoutPoll)
{
    const EndCase& c = GetParam();
    Vsk_EventLoop loop;
    ipctest::UnixPair p;
    Probe probe(loop);
    bool first = true;
    probe.action = [&](SOCKET fd, unsigned short cond) {
        if (cond != L::OUT || !first)
            return;
        first = false;
        FillSendBuffer(static_cast<int>(fd));
        for (unsigned short s : c.between)
            probe.Select(fd, s);
        probe.Select(fd, L::INOUT);
    };
    probe.Select(static_cast<SOCKET>(p.a()), L::INOUT);
    ASSERT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(loop.RunOnce(0), c.reported);
    // Drained by the peer, the socket is writable again and reported.
    char sink[65536];
    while (::recv(p.b(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(loop.RunOnce(1000), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndedWatch,
                         ::testing::Values(
                             // a transfer completed, then the socket closed: the
                             // number may name a new socket
                             EndCase{"Ended", {L::IN, L::NONE}, 0},
                             // everything withdrawn at once
                             EndCase{"EndedAtOnce", {L::NONE}, 0},
                             // output withdrawn, input kept: the same socket
                             EndCase{"InputKept", {L::IN}, 1}),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.scenario); });

}  // namespace

// A watch ended from inside its own output event by a withdrawal that names
// no listener, its number then reused for a socket that cannot take a byte:
// the new socket is polled, not reported writable from the old result.
TEST(EventLoopOutput, NumberReusedAfterAnAnonymousWithdrawalIsPolled)
{
    Vsk_EventLoop loop;
    ipctest::UnixPair first, full;
    FillSendBuffer(full.a());
    Probe probe(loop);
    const int number = first.a();
    probe.action = [&](SOCKET fd, unsigned short c) {
        if (c != L::OUT || probe.conditions.size() > 1)
            return;
        probe.Select(fd, L::IN);
        loop.Select(nullptr, fd, 0);
        ASSERT_EQ(::dup2(full.a(), number), number);  // the number now names the full socket
        probe.Select(fd, L::INOUT);
    };
    probe.Select(static_cast<SOCKET>(number), L::INOUT);
    ASSERT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(loop.RunOnce(0), 0) << "the full socket was reported writable";
    EXPECT_EQ(probe.conditions, std::vector<unsigned short>{L::OUT});
    loop.Select(&probe, static_cast<SOCKET>(number), 0);
}

namespace {

struct RenewCase {
    const char* scenario;
    bool afresh;   // renew with WatchAfresh instead of Select
    bool inEvent;  // from inside the socket's own output event
    int reported;  // output events in the next round, the socket full
};

void PrintTo(const RenewCase& c, std::ostream* os) { *os << c.scenario; }

class Renewed : public ::testing::TestWithParam<RenewCase> {};

// The listener watches a socket for input and fills it, then asks for
// output again. Select on the watch that goes on is answered without the
// kernel; WatchAfresh asks the kernel at once (one epoll_ctl), which finds
// the socket full, and reports OUT only once the peer has drained it.
TEST_P(Renewed, WatchAfreshLeavesOutputToTheKernel)
{
    const RenewCase& c = GetParam();
    Vsk_EventLoop loop;
    ipctest::UnixPair p;
    Probe probe(loop);
    const SOCKET fd = static_cast<SOCKET>(p.a());
    std::uint64_t callsAtRenewal = 0;
    auto renew = [&] {
        FillSendBuffer(p.a());
        const std::uint64_t before = Vsk_EventLoopProbe::ControlCalls(loop);
        if (c.afresh) {
            ASSERT_EQ(loop.WatchAfresh(&probe, fd, L::INOUT), 0);
        } else {
            probe.Select(fd, L::IN);
            probe.Select(fd, L::INOUT);
        }
        callsAtRenewal = Vsk_EventLoopProbe::ControlCalls(loop) - before;
    };
    if (c.inEvent) {
        probe.action = [&](SOCKET, unsigned short cond) {
            if (cond == L::OUT && probe.conditions.size() == 1)
                renew();
        };
        probe.Select(fd, L::INOUT);
    } else {
        probe.Select(fd, L::IN);
    }
    loop.RunOnce(0);
    if (!c.inEvent)
        renew();
    EXPECT_EQ(callsAtRenewal, c.afresh ? 1u : 0u);
    EXPECT_EQ(loop.RunOnce(0), c.reported);
    char sink[65536];
    while (::recv(p.b(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(loop.RunOnce(1000), 1);
    EXPECT_EQ(probe.conditions.back(), L::OUT);
    probe.Select(fd, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Renewed,
                         ::testing::Values(
                             // renewed inside its output event, the watch going on
                             RenewCase{"SelectInEvent", false, true, 1},
                             // the same asked afresh
                             RenewCase{"AfreshInEvent", true, true, 0},
                             // renewed between rounds, the watch going on
                             RenewCase{"SelectBetweenRounds", false, false, 1},
                             // the same asked afresh
                             RenewCase{"AfreshBetweenRounds", true, false, 0}),
                         [](const ::testing::TestParamInfo<RenewCase>& i) { return std::string(i.param.scenario); });

}  // namespace
