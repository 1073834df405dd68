// Back-pressure on the queued sender: the queue's byte measure, its limit
// against a peer that does not read, and MessageSent() for every message
// that has gone out.
#include "IPC/IPC_Errors.h"
#include "support/HardSupport.h"
#include "support/MsgRecording.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace ipctest;
using Strings = std::vector<std::string>;

namespace {

constexpr unsigned short OUT = Vsk_Listener::OUT;

// Sized for its body from the start.
Vsk_oBuffer* SizedBuffer(const std::string& body)
{
    auto* b = new Vsk_oBuffer(body.size());
    b->write(body.data(), static_cast<std::streamsize>(body.size()));
    return b;
}

// What MessageSent() found: the next message under way, and the queue.
struct SentState {
    bool nextStarted;
    std::size_t queued;
    bool operator==(const SentState& o) const { return nextStarted == o.nextStarted && queued == o.queued; }
};

class SentQ : public RecordingQ {
public:
    using RecordingQ::RecordingQ;
    std::vector<SentState> sent;
    std::function<void()> onSent;

protected:
    void MessageSent() override
    {
        sent.push_back({IsTransmittingMsg() == 1, QueuedRequests()});
        record("Sent");
        if (onSent)
            onSent();
    }
};

// Output events while the socket takes bytes; bounded.
void WriteWhileWritable(SentQ& t, int fd)
{
    for (int i = 0; i < 100000 && (t.selected & OUT) && WaitFor(fd, POLLOUT, 0); ++i)
        t.NetEvent(fd, OUT);
}

void SetBuffer(int fd, int option, int bytes)
{
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

}  // namespace

TEST(QueueLimit, QueuedBytesCountsQueuedBodiesOnly)
{
    MsgTrace trace;
    UnixPair pair;
    const int fd = pair.releaseA();
    SentQ t(fd, 12);
    EXPECT_EQ(t.QueuedBytes(), 0u);
    ASSERT_EQ(t.TransmitMessage(1, SizedBuffer(std::string(100, 'a'))), 0);
    EXPECT_EQ(t.QueuedBytes(), 0u);  // in flight, not queued
    ASSERT_EQ(t.TransmitMessage(2, SizedBuffer(std::string(30, 'b'))), 0);
    ASSERT_EQ(t.TransmitMessage(3, SizedBuffer("")), 0);
    t.CloseConnection();
    ASSERT_EQ(t.TransmitMessage(4, SizedBuffer(std::string(7, 'c'))), 0);
    EXPECT_EQ(t.QueuedRequests(), 4u);
    EXPECT_EQ(t.QueuedBytes(), 37u);

    Pump(t, fd, OUT);  // 1, 2, 3, then the close; 4 waits
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.QueuedRequests(), 1u);
    EXPECT_EQ(t.QueuedBytes(), 7u);
    EXPECT_EQ(t.sent.size(), 3u);
}

// The limit applies to what would be queued: a message sent at once is not
// refused, one that would take the queue beyond the limit is, exactly at the
// boundary, and a limit lowered below the queue refuses the next one.
TEST(QueueLimit, RefusalAtTheBoundary)
{
    struct Case {
        const char* scenario;
        std::size_t limit;
        std::size_t queuedFirst;  // body of a message queued before
        std::size_t next;         // body of the message offered
        bool accepted;
    };
    const Case cases[] = {
        {"no limit", 0, 5000, 100000, true},
        {"fits exactly", 1000, 600, 400, true},
        {"one byte beyond", 1000, 600, 401, false},
        {"larger than the limit alone", 1000, 0, 1001, false},
        {"empty body into a full queue", 1000, 1000, 0, true},
        {"limit lowered below the queue", 500, 600, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        UnixPair pair;
        const int fd = pair.releaseA();
        bool deleted = false;  // declared first: outlives the buffers t holds
        SentQ t(fd, 12);
        t.SetQueueLimit(c.limit);
        // Sent at once whatever the limit: never refused.
        ASSERT_EQ(t.TransmitMessage(1, SizedBuffer(std::string(2000, 'f'))), 0);
        if (c.queuedFirst != 0) {
            t.SetQueueLimit(0);
            ASSERT_EQ(t.TransmitMessage(2, SizedBuffer(std::string(c.queuedFirst, 'q'))), 0);
            t.SetQueueLimit(c.limit);
        }
        const std::size_t requests = t.QueuedRequests();
        const std::size_t bytes = t.QueuedBytes();
        MsgTrace trace;
        VskGError.Set(0);
        const int rc = t.TransmitMessage(3, new TrackedBuffer(std::string(c.next, 'n'), deleted));
        if (c.accepted) {
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(deleted);
            EXPECT_EQ(trace.events(), Strings{});
            EXPECT_EQ(t.QueuedBytes(), bytes + c.next);
        } else {
            // Refused like a missing queue entry: code, Error(), no record.
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(deleted);
            EXPECT_EQ(trace.events(), (Strings{"Error " + std::to_string(IPC_ERR_QUEUE_FULL)}));
            EXPECT_EQ(VskGError.Get(), IPC_ERR_QUEUE_FULL);
            EXPECT_EQ(t.QueuedRequests(), requests);
            EXPECT_EQ(t.QueuedBytes(), bytes);
        }
        t.AbortConnection();
    }
}

// A peer that does not read, small socket buffers on both sides (so the
// kernel's autotuning does not decide the result): 64 KiB messages against
// a 1 MiB limit are refused well before 200; once the peer reads, every
// accepted message arrives intact and in order, each reported once by
// MessageSent(), which finds the next one already under way.
TEST(QueueLimit, PeerThatDoesNotReadMeetsTheLimit)
{
    constexpr std::size_t kLimit = 1 << 20;
    constexpr std::size_t kBody = 64 * 1024;
    TcpPair pair;
    const int fd = pair.releaseA();
    SetBuffer(fd, SO_SNDBUF, 16 * 1024);
    SetBuffer(pair.b(), SO_RCVBUF, 16 * 1024);
    SetNonBlocking(fd, true);
    MsgTrace trace;
    SentQ t(fd, 12);
    t.SetQueueLimit(kLimit);

    std::uint32_t accepted = 0;
    bool refused = false;
    bool deleted[200] = {};  // outlive the buffers the queue holds
    while (accepted < 200 && !refused) {
        WriteWhileWritable(t, fd);
        const std::size_t requests = t.QueuedRequests();
        trace.clear();
        if (t.TransmitMessage(static_cast<int>(accepted),
                              new TrackedBuffer(NumberedBody(accepted, kBody), deleted[accepted])) == -1) {
            refused = true;
            EXPECT_TRUE(deleted[accepted]);
            EXPECT_EQ(trace.calls(), (Strings{"Error " + std::to_string(IPC_ERR_QUEUE_FULL)}));
            EXPECT_EQ(t.QueuedRequests(), requests);
        } else {
            ++accepted;
        }
        EXPECT_LE(t.QueuedBytes(), kLimit);
    }
    ASSERT_TRUE(refused) << accepted << " messages accepted";
    RecordProperty("accepted", static_cast<int>(accepted));
    EXPECT_GE(t.QueuedBytes(), kLimit - kBody);  // refused because the queue was full
    const std::size_t sentBefore = t.sent.size();

    // The peer reads now.
    Deframer peer;
    std::vector<char> chunk(64 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer.messages.size() < accepted && std::chrono::steady_clock::now() < deadline) {
        WriteWhileWritable(t, fd);
        WaitFor(pair.b(), POLLIN, 10);
        const ssize_t n = ::recv(pair.b(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
            ASSERT_TRUE(peer.Feed(chunk.data(), static_cast<std::size_t>(n)));
        }
    }
    WriteWhileWritable(t, fd);
    ASSERT_EQ(peer.messages.size(), accepted);
    for (std::uint32_t i = 0; i < accepted; ++i) {
        EXPECT_EQ(peer.messages[i].first, static_cast<int>(i));
        EXPECT_TRUE(NumberedBodyIntact(peer.messages[i].second.data(), peer.messages[i].second.size(), i))
            << "message " << i;
    }
    ASSERT_EQ(t.sent.size(), accepted);
    // While the queue was worked off, each report came with the next message
    // started; the last one found nothing left.
    for (std::size_t k = sentBefore; k + 1 < accepted; ++k)
        EXPECT_EQ(t.sent[k], (SentState{true, accepted - 2 - k})) << "report " << k;
    EXPECT_EQ(t.sent.back(), (SentState{false, 0}));
    EXPECT_EQ(t.QueuedBytes(), 0u);
    EXPECT_TRUE(NothingWaiting(pair.b()));
    t.CloseConnection();
}

// What MessageSent() queues or closes comes behind the queue: a close made
// at the first report is carried out after the two queued messages.
TEST(QueueLimit, WorkDoneInMessageSentGoesBehindTheQueue)
{
    MsgTrace trace;
    UnixPair pair;
    const int fd = pair.releaseA();
    SentQ t(fd, 12);
    ASSERT_EQ(t.TransmitMessage(1, SizedBuffer("one")), 0);
    ASSERT_EQ(t.TransmitMessage(2, SizedBuffer("two")), 0);
    ASSERT_EQ(t.TransmitMessage(3, SizedBuffer("three")), 0);
    t.onSent = [&] {
        t.onSent = nullptr;
        t.CloseConnection();
        t.TransmitMessage(4, SizedBuffer("next connection"));
    };
    Pump(t, fd, OUT);
    Deframer peer;
    std::string all(100, '\0');
    ASSERT_TRUE(ReadExact(pair.b(), all.data(), 12 * 3 + 11));
    ASSERT_TRUE(peer.Feed(all.data(), 12 * 3 + 11));
    ASSERT_EQ(peer.messages.size(), 3u);
    EXPECT_EQ(peer.messages[2].second, "three");
    EXPECT_TRUE(AtEof(pair.b()));
    EXPECT_EQ(trace.calls(), (Strings{"Sent", "Sent", "Sent"}));
    EXPECT_EQ(t.sent, (std::vector<SentState>{{true, 1}, {true, 2}, {false, 1}}));
    EXPECT_EQ(t.QueuedRequests(), 1u);  // message 4, for the next SetSock()
}
