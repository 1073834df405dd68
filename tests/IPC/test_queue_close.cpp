// Closing the queued sender at once: AbortConnection() drops and releases
// everything it holds; a close made from the Error() of a refused start is
// carried out at once, and the next connection queues its closes as usual.
#include "IPC/IPC_Errors.h"
#include "support/HardSupport.h"
#include "support/MsgRecording.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using namespace ipctest;
using Strings = std::vector<std::string>;

namespace {
// Arrays alive in the whole program: the buffers' arrays and the message
// blocks come from the array forms.
std::atomic<long> gLiveArrays{0};
}  // namespace

void* operator new[](std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1)) {
        ++gLiveArrays;
        return p;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    void* p = std::malloc(n ? n : 1);
    if (p)
        ++gLiveArrays;
    return p;
}

void operator delete[](void* p) noexcept
{
    if (p)
        --gLiveArrays;
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    ::operator delete[](p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    ::operator delete[](p);
}

namespace {

constexpr unsigned short OUT = Vsk_Listener::OUT;

// The next connection behaves as any: open after SetSock, a close made while
// a message is in flight is queued behind it.
void NextConnectionQueuesItsClose(RecordingQ& t)
{
    UnixPair next;
    const int fd = next.releaseA();
    ASSERT_EQ(t.SetSock(fd), 0);
    EXPECT_EQ(t.IsConnectionClosed(), 0);
    ASSERT_EQ(t.TransmitMessage(5, Buffer("after")), 0);
    t.CloseConnection();
    EXPECT_EQ(t.QueuedRequests(), 1u);
    EXPECT_EQ(t.IsConnectionClosed(), 0);
    Pump(t, fd, OUT);
    std::string got(17, '\0');
    ASSERT_TRUE(ReadExact(next.b(), got.data(), got.size()));
    EXPECT_EQ(got, Frame(5, "after"));
    EXPECT_TRUE(AtEof(next.b()));
    EXPECT_EQ(t.IsConnectionClosed(), 1);
}

}  // namespace

// Whatever is queued or in flight is released by AbortConnection() itself,
// not later by the destructor; no callback is made for it.
TEST(QueueAbort, ReleasesEverythingAndClosesAtOnce)
{
    struct Case {
        const char* scenario;
        bool open;
        bool inFlight;
    };
    const Case cases[] = {
        {"message in flight, more queued", true, true},
        {"closed, messages queued for the next connection", false, false},
        {"open and idle", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        UnixPair pair;
        const int fd = pair.releaseA();
        bool d[4] = {};  // declared first: outlives the buffers t holds
        RecordingQ t(64);
        if (c.open) {
            ASSERT_EQ(t.SetSock(fd), 0);
        } else {
            ::close(fd);
        }
        const long base = gLiveArrays.load();
        if (c.inFlight) {
            ASSERT_EQ(t.TransmitMessage(1, new TrackedBuffer(std::string(1000, 'x'), d[0])), 0);
            t.NetEvent(fd, OUT);  // the block is out, the rest in flight
        }
        if (c.inFlight || !c.open) {
            ASSERT_EQ(t.TransmitMessage(2, new TrackedBuffer(std::string(300, 'y'), d[1])), 0);
            t.CloseConnection();
            ASSERT_EQ(t.TransmitMessage(3, new TrackedBuffer(std::string(5000, 'z'), d[2])), 0);
            ASSERT_EQ(t.TransmitMessage(4, new TrackedBuffer("", d[3])), 0);
            EXPECT_EQ(t.QueuedRequests(), 4u);
            EXPECT_GT(gLiveArrays.load(), base);
        }
        MsgTrace trace;
        t.AbortConnection();
        const long live = gLiveArrays.load();

        // Interest is withdrawn on the socket the object had, if any.
        EXPECT_EQ(trace.events(), (Strings{SelectEntry(c.open ? static_cast<SOCKET>(fd) : INVALID_SOCKET, 0)}));
        EXPECT_EQ(live, base);  // every array taken, and the new 12-byte blocks for the old
        EXPECT_EQ(t.QueuedRequests(), 0u);
        EXPECT_EQ(t.QueuedBytes(), 0u);
        EXPECT_EQ(t.IsConnectionClosed(), 1);
        EXPECT_EQ(t.IsTransmittingMsg(), 0);
        if (c.inFlight || !c.open) {
            for (int i = c.inFlight ? 0 : 1; i < 4; ++i)
                EXPECT_TRUE(d[i]) << "buffer " << i;
        }
        if (c.open) {
            // The block of the message in flight went out; then the end.
            if (c.inFlight) {
                std::string block(64, '\0');
                ASSERT_TRUE(ReadExact(pair.b(), block.data(), block.size()));
            }
            EXPECT_TRUE(AtEof(pair.b()));
        }
        // Nothing is left to carry out on the next connection.
        UnixPair next;
        const int fn = next.releaseA();
        trace.clear();
        ASSERT_EQ(t.SetSock(fn), 0);
        EXPECT_EQ(trace.events(), Strings{});
        EXPECT_EQ(t.IsConnectionClosed(), 0);
        t.AbortConnection();
        EXPECT_TRUE(AtEof(next.b()));
    }
}

// A start the message layer refuses reports through Error(); a close made
// there is carried out at once, not queued to close the next connection.
TEST(QueueAbort, CloseFromErrorOfARefusedStartIsDoneAtOnce)
{
    static char scratch[4];
    for (bool fromQueue : {false, true}) {
        SCOPED_TRACE(fromQueue ? "a message taken from the queue" : "a message given while idle");
        UnixPair pair;
        const int fd = pair.releaseA();
        RecordingQ t(fd, 12);
        int errors = 0;
        int closedInError = -1;
        std::size_t queuedInError = 99;
        t.onError = [&] {
            ++errors;
            t.CloseConnection();
            closedInError = t.IsConnectionClosed();
            queuedInError = t.QueuedRequests();
        };
        MsgTrace trace;
        unsigned long code = 0;
        if (fromQueue) {
            ASSERT_EQ(t.TransmitMessage(1, Buffer("first")), 0);
            ASSERT_EQ(t.TransmitMessage(2, Buffer("refused")), 0);
            t.NetEvent(fd, OUT);  // the header of the first
            // The byte layer is made busy the moment the first completes.
            bool armed = true;
            t.onSelect = [&](unsigned short conditions) {
                if (conditions == 0 && armed) {
                    armed = false;
                    t.TransmitData(scratch, 1);
                }
            };
            t.NetEvent(fd, OUT);  // its body: completion, then the refused start
            t.onSelect = nullptr;
            code = IPC_ERR_SEND_BUSY;
            std::string got(17, '\0');
            ASSERT_TRUE(ReadExact(pair.b(), got.data(), got.size()));
            EXPECT_EQ(got, Frame(1, "first"));
        } else {
            t.CloseSocket();  // the byte layer only: the message layer stays open
            EXPECT_EQ(t.TransmitMessage(1, Buffer("refused")), -1);
            code = IPC_ERR_NO_SOCKET;
        }
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(trace.calls().front(), "Error " + std::to_string(code));
        EXPECT_EQ(closedInError, 1);
        EXPECT_EQ(queuedInError, 0u);
        EXPECT_EQ(t.IsConnectionClosed(), 1);
        EXPECT_EQ(t.QueuedRequests(), 0u);
        EXPECT_TRUE(AtEof(pair.b()));

        t.onError = nullptr;
        NextConnectionQueuesItsClose(t);
    }
}
