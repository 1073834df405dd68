// The queued transmission: requests carried out strictly in order across
// completions, closes and SetSock; ownership of every buffer; failures.
#include "IPC/IPC_Errors.h"
#include "support/MsgRecording.h"
#include "support/Records.h"
#include "support/TestSupport.h"
#include "support/Wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <unistd.h>
#include <string>
#include <vector>

using namespace ipctest;
using Strings = std::vector<std::string>;

namespace {
bool gFailNothrowNew = false;
}

// Queue entries come from the nothrow form: this program can make it fail.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (gFailNothrowNew)
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

constexpr unsigned short OUT = Vsk_Listener::OUT;

const std::string kQueuedStartFailedRecord = RecordEntry(
    3, "IPC_QTransmission::TransmitMessage", "TransmitMessage: IPC_ILTransmission::TransmitMessage failed\n");
const std::string kQueuedSetSockFailedRecord = RecordEntry(3, "IPC_QTransmission::SetSock", "SetSock failed\n");

// One message in 12-byte blocks, most significant byte first, as
// "type:body"; "<none>" when no well-formed message arrives.
std::string ReadMessage(int fd)
{
    char header[kHeaderLength];
    if (!ReadExact(fd, header, kHeaderLength) || Get32(header) != IPC_ILTransmission::kMagic)
        return "<none>";
    std::string body(Get32(header + 8), '\0');
    if (!ReadExact(fd, body.data(), body.size()))
        return "<none>";
    return std::to_string(static_cast<std::int32_t>(Get32(header + 4))) + ":" + body;
}

}  // namespace

TEST(QOrdering, ThreeMessagesThenACloseWhileInFlight)
{
    MsgTrace trace;
    UnixPair pair;
    const int fd = pair.releaseA();
    RecordingQ t(fd, 12);
    ASSERT_EQ(t.TransmitMessage(1, Buffer("one")), 0);
    EXPECT_EQ(t.QueuedRequests(), 0u);  // sent at once
    ASSERT_EQ(t.TransmitMessage(2, Buffer("")), 0);
    ASSERT_EQ(t.TransmitMessage(3, Buffer("three")), 0);
    t.CloseConnection();
    EXPECT_EQ(t.QueuedRequests(), 3u);
    EXPECT_EQ(t.IsConnectionClosed(), 0);

    Pump(t, fd, OUT);
    EXPECT_EQ(ReadMessage(pair.b()), "1:one");
    EXPECT_EQ(ReadMessage(pair.b()), "2:");
    EXPECT_EQ(ReadMessage(pair.b()), "3:three");
    EXPECT_TRUE(AtEof(pair.b()));
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.QueuedRequests(), 0u);
    EXPECT_EQ(trace.calls(), Strings{});
    EXPECT_EQ(trace.events().back(), SelectEntry(fd, 0));
}

TEST(QOrdering, MessageBehindACloseWaitsForTheNextSetSock)
{
    MsgTrace trace;
    UnixPair first;
    UnixPair second;
    const int fa = first.releaseA();
    const int fb = second.releaseA();
    RecordingQ t(fa, 12);
    ASSERT_EQ(t.TransmitMessage(1, Buffer("before")), 0);
    t.CloseConnection();
    ASSERT_EQ(t.TransmitMessage(2, Buffer("after")), 0);

    Pump(t, fa, OUT);
    EXPECT_EQ(ReadMessage(first.b()), "1:before");
    EXPECT_TRUE(AtEof(first.b()));
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.QueuedRequests(), 1u);

    trace.clear();
    ASSERT_EQ(t.SetSock(fb), 0);
    EXPECT_EQ(trace.events(), (Strings{SelectEntry(fb, OUT)}));  // started by SetSock
    Pump(t, fb, OUT);
    EXPECT_EQ(ReadMessage(second.b()), "2:after");
    EXPECT_EQ(t.IsConnectionClosed(), 0);
    t.CloseConnection();
    EXPECT_TRUE(AtEof(second.b()));
}

TEST(QOrdering, MessagesGivenWithoutASocketStartAtSetSock)
{
    MsgTrace trace;
    UnixPair pair;
    const int fd = pair.releaseA();
    RecordingQ t(12);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(t.TransmitMessage(i, Buffer(std::string(static_cast<size_t>(i) * 100, char('a' + i)))), 0);
    EXPECT_EQ(trace.events(), Strings{});  // nothing selected while closed
    EXPECT_EQ(t.QueuedRequests(), 3u);

    ASSERT_EQ(t.SetSock(fd), 0);
    EXPECT_EQ(t.QueuedRequests(), 2u);
    Pump(t, fd, OUT);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(ReadMessage(pair.b()), std::to_string(i) + ":" + std::string(static_cast<size_t>(i) * 100, char('a' + i)));
    EXPECT_TRUE(NothingWaiting(pair.b()));
    EXPECT_EQ(t.QueuedRequests(), 0u);
    EXPECT_EQ(trace.calls(), Strings{});
    t.CloseConnection();

    // With nothing queued, SetSock starts nothing.
    UnixPair other;
    const int fo = other.releaseA();
    RecordingQ idle(12);
    trace.clear();
    EXPECT_EQ(idle.SetSock(fo), 0);
    EXPECT_EQ(trace.events(), Strings{});
    idle.CloseConnection();
}

TEST(QOrdering, CloseOnAClosedObjectClosesTheNextConnectionAtOnce)
{
    MsgTrace trace;
    UnixPair pair;
    const int fd = pair.releaseA();
    RecordingQ t(12);
    t.CloseConnection();
    EXPECT_EQ(t.QueuedRequests(), 1u);
    EXPECT_EQ(trace.events(), Strings{});

    ASSERT_EQ(t.SetSock(fd), 0);
    EXPECT_EQ(trace.events(), (Strings{SelectEntry(fd, 0)}));
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.QueuedRequests(), 0u);
    EXPECT_TRUE(AtEof(pair.b()));
}

TEST(QFailures, SetSockOnAnOpenObjectLeavesTheQueue)
{
    UnixPair pair;
    UnixPair other;
    RecordingQ t(pair.a(), 12);
    ASSERT_EQ(t.TransmitMessage(1, Buffer("in flight")), 0);
    ASSERT_EQ(t.TransmitMessage(2, Buffer("queued")), 0);
    MsgTrace trace;
    EXPECT_EQ(t.SetSock(other.a()), -1);
    EXPECT_EQ(trace.events(), (Strings{AlreadyAttachedRecord(pair.a()), ErrorEntry(IPC_ERR_HAS_SOCKET),
                                       kAttachFailedRecord, kQueuedSetSockFailedRecord}));
    EXPECT_EQ(t.QueuedRequests(), 1u);
    Pump(t, pair.a(), OUT);
    EXPECT_EQ(ReadMessage(pair.b()), "1:in flight");
    EXPECT_EQ(ReadMessage(pair.b()), "2:queued");
}

// No memory for a queue entry: reported once, the buffer gone, nothing queued.
TEST(QFailures, NoMemoryForAQueueEntry)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "CloseConnection" : "TransmitMessage");
        UnixPair pair;
        RecordingQ t(pair.a(), 12);
        ASSERT_EQ(t.TransmitMessage(1, Buffer("in flight")), 0);
        MsgTrace trace;
        if (close) {
            gFailNothrowNew = true;
            t.CloseConnection();
            gFailNothrowNew = false;
        } else {
            bool deleted = false;
            auto* buffer = new TrackedBuffer("refused", deleted);
            gFailNothrowNew = true;
            const int rc = t.TransmitMessage(2, buffer);
            gFailNothrowNew = false;
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(deleted);
        }
        EXPECT_EQ(trace.events(), (Strings{ErrorEntry(IPC_ERR_NO_MEMORY)}));
        EXPECT_EQ(t.QueuedRequests(), 0u);

        Pump(t, pair.a(), OUT);
        EXPECT_EQ(ReadMessage(pair.b()), "1:in flight");
        EXPECT_TRUE(NothingWaiting(pair.b()));
        EXPECT_EQ(t.IsConnectionClosed(), 0);
    }
}

// A message that never completed leaves its array behind; the next message
// started releases it (the sanitizer build reports a leak otherwise).
TEST(QFailures, ArrayOfAMessageThatNeverCompletedIsReleased)
{
    static char scratch[4];
    const char* const cases[] = {"block refused by the byte layer", "closed underneath by the message layer"};
    for (const char* scenario : cases) {
        SCOPED_TRACE(scenario);
        const bool refused = scenario == cases[0];
        MsgTrace trace;
        UnixPair first;
        UnixPair second;
        const int fa = first.releaseA();
        const int fb = second.releaseA();
        RecordingQ t(fa, 12);
        if (refused)
            t.TransmitData(scratch, 1);  // the byte layer is busy
        bool deleted = false;
        int rc = t.TransmitMessage(1, new TrackedBuffer(std::string(300, 'r'), deleted));
        EXPECT_TRUE(deleted);  // the buffer object goes at once, its array stays
        if (refused) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(trace.calls(),
                      (Strings{ErrorEntry(IPC_ERR_SEND_BUSY), kMessageStartFailedRecord, kQueuedStartFailedRecord}));
            // The message layer still counts it as in flight: later ones queue.
            ASSERT_EQ(t.TransmitMessage(2, Buffer("next")), 0);
            EXPECT_EQ(t.QueuedRequests(), 1u);
        } else {
            EXPECT_EQ(rc, 0);
        }
        t.CloseDirectly();
        ASSERT_EQ(t.SetSock(fb), 0);
        if (!refused) {
            ASSERT_EQ(t.TransmitMessage(2, Buffer("next")), 0);
        }
        Pump(t, fb, OUT);
        EXPECT_EQ(ReadMessage(second.b()), "2:next");
        EXPECT_TRUE(NothingWaiting(second.b()));
        t.CloseConnection();
    }
}

// The message layer refuses a message taken from the queue (the byte layer
// is made busy the moment the previous message completes): its own report
// stands alone, the queue goes on, and the array waits for the next start.
TEST(QFailures, MessageTakenFromTheQueueRefused)
{
    static char scratch[4];
    MsgTrace trace;
    UnixPair pair;
    const int fd = pair.releaseA();
    RecordingQ t(fd, 12);
    ASSERT_EQ(t.TransmitMessage(1, Buffer("first")), 0);
    bool deleted = false;
    ASSERT_EQ(t.TransmitMessage(2, new TrackedBuffer("refused", deleted)), 0);
    t.CloseConnection();
    t.NetEvent(fd, OUT);  // header of the first message
    bool armed = true;
    t.onSelect = [&](unsigned short c) {
        if (c == 0 && armed) {
            armed = false;
            t.TransmitData(scratch, 1);
        }
    };
    t.NetEvent(fd, OUT);  // its body: completion, then the refused start
    t.onSelect = nullptr;
    EXPECT_EQ(trace.calls(), (Strings{ErrorEntry(IPC_ERR_SEND_BUSY), kMessageStartFailedRecord}));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(t.QueuedRequests(), 1u);  // the close waits behind the stuck message
    EXPECT_EQ(t.IsTransmittingMsg(), 1);
    EXPECT_EQ(ReadMessage(pair.b()), "1:first");
    t.CloseDirectly();
}

// Events the byte layer refuses, record before code, one Error(), nothing
// selected: without a socket a -1 handle (widened to INVALID_SOCKET) gets the
// no-socket record; with one, any other handle gets the wrong-socket record
// with both handles.
TEST(QEvents, RefusedByTheByteLayer)
{
    constexpr unsigned long kSentinel = 4242;
    const std::string noSocket =
        RecordEntry(3, "IPC_LLTransmission::NetEvent", "Gor Net Event but there is no socket yet \n");
    struct Case {
        const char* scenario;
        bool attach;
        bool close;
        bool minusOne;
    };
    const Case cases[] = {
        {"never attached, -1", false, false, true},
        {"closed after use, -1", true, true, true},
        {"open, -1", true, false, true},
        {"open, another handle", true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scenario);
        UnixPair pair;
        const int fd = pair.releaseA();
        RecordingQ t(12);
        if (k.attach) {
            ASSERT_EQ(t.SetSock(fd), 0);
            if (k.close)
                t.CloseConnection();
        } else {
            ::close(fd);
        }
        const int event = k.minusOne ? -1 : fd + 1000;
        MsgTrace trace;
        VskGError.Set(kSentinel);

        EXPECT_EQ(t.NetEvent(event, Vsk_Listener::IN), -1);

        const bool open = k.attach && !k.close;
        const std::string record =
            open ? RecordEntry(3, "IPC_LLTransmission::NetEvent",
                               "Got event on wrong socket fd " + std::to_string(event) + " sock " +
                                   std::to_string(fd) + " \n")
                 : noSocket;
        const unsigned long code = open ? IPC_ERR_WRONG_SOCKET : IPC_ERR_NO_SOCKET;
        EXPECT_EQ(trace.events(), (Strings{record, ErrorEntry(code)}));
        EXPECT_EQ(trace.logCodes(), (std::vector<unsigned long>{kSentinel}));
        EXPECT_EQ(VskGError.Get(), code);
        if (open)
            t.CloseConnection();
    }
}

// Select receives the object's own handle, whether the socket came with the
// construction or through SetSock (which starts a queued message).
TEST(QEvents, SelectCarriesTheObjectsOwnHandle)
{
    for (bool viaSetSock : {false, true}) {
        SCOPED_TRACE(viaSetSock ? "SetSock" : "constructor");
        UnixPair pair;
        const int fd = pair.a();
        const SOCKET own = static_cast<SOCKET>(fd);
        std::unique_ptr<RecordingQ> t =
            viaSetSock ? std::make_unique<RecordingQ>(12) : std::make_unique<RecordingQ>(fd, 12);
        ASSERT_EQ(t->TransmitMessage(1, Buffer("x")), 0);
        if (viaSetSock) {
            EXPECT_EQ(t->selectedFd, INVALID_SOCKET);  // queued: nothing selected yet
            ASSERT_EQ(t->SetSock(fd), 0);
        }
        EXPECT_EQ(t->selected, OUT);
        EXPECT_EQ(t->selectedFd, own);
        ASSERT_EQ(t->ReceiveHeader(), 0);
        EXPECT_EQ(t->selected, Vsk_Listener::INOUT);
        EXPECT_EQ(t->selectedFd, own);
        Pump(*t, own, OUT);
        EXPECT_EQ(t->selected, Vsk_Listener::IN);
        EXPECT_EQ(t->selectedFd, own);
        EXPECT_EQ(ReadMessage(pair.b()), "1:x");
    }
}

TEST(QLifetime, DestructorReleasesQueuedBuffersAndTheMessageInFlight)
{
    UnixPair pair;
    bool deleted[4] = {};
    {
        RecordingQ t(pair.a(), 64);
        ASSERT_EQ(t.TransmitMessage(0, new TrackedBuffer(std::string(1000, 'x'), deleted[0])), 0);
        t.NetEvent(pair.a(), OUT);  // the block is out, the rest in flight
        for (int i = 1; i < 4; ++i)
            ASSERT_EQ(t.TransmitMessage(i, new TrackedBuffer(std::string(50, 'y'), deleted[i])), 0);
        t.CloseConnection();
        ASSERT_EQ(t.TransmitMessage(9, new Vsk_oBuffer), 0);  // nothing written: no array
        EXPECT_EQ(t.QueuedRequests(), 5u);
        EXPECT_TRUE(deleted[0]);
        EXPECT_FALSE(deleted[1]);
    }
    for (bool d : deleted)
        EXPECT_TRUE(d);
}

// TakeBuffer() hands out again, set as new, a buffer from Take() whose
// message this object has transmitted, before any spare of the thread; a
// buffer made with new is not kept.
TEST(QLifetime, TakeBufferHandsOutTheTransmittedBuffers)
{
    UnixPair pair;
    const int fd = pair.releaseA();
    RecordingQ t(fd, 12);
    Vsk_oBuffer* theirs = Vsk_oBuffer::Take(8);
    Vsk_oBuffer* first = t.TakeBuffer(8);
    *first << std::hex << 255;
    ASSERT_EQ(t.TransmitMessage(1, first), 0);
    bool deleted = false;
    ASSERT_EQ(t.TransmitMessage(2, new TrackedBuffer("two", deleted)), 0);
    Pump(t, fd, OUT);
    EXPECT_EQ(ReadMessage(pair.b()), "1:ff");
    EXPECT_EQ(ReadMessage(pair.b()), "2:two");
    EXPECT_TRUE(deleted);

    Vsk_oBuffer::Release(theirs);  // the thread's newest spare
    Vsk_oBuffer* again = t.TakeBuffer(8);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->pcount(), 0);
    *again << 255;
    ASSERT_EQ(t.TransmitMessage(3, again), 0);
    Pump(t, fd, OUT);
    EXPECT_EQ(ReadMessage(pair.b()), "3:255");
    Vsk_oBuffer* other = t.TakeBuffer(8);
    EXPECT_EQ(other, first);
    Vsk_oBuffer::Release(other);
    t.CloseConnection();
}

// Attaching a descriptor whose send-buffer size cannot be read (a pipe)
// reports it through Error(); a CloseConnection() made there must hold: the
// object ends closed and the queued message waits for the next SetSock().
TEST(QFailures, CloseFromErrorRaisedWhileAttachingHolds)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    RecordingQ t(12);
    ASSERT_EQ(t.TransmitMessage(1, Buffer("waits")), 0);
    int errors = 0;
    t.onError = [&] {
        ++errors;
        t.CloseConnection();
    };
    EXPECT_EQ(t.SetSock(p[0]), 0);  // the failed size read is only reported
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.QueuedRequests(), 1u);
    EXPECT_EQ(t.ReceiveHeader(), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_CLOSED);
    ::close(p[1]);

    RecordingIL il(12);
    il.onError = [&] { il.CloseConnection(); };
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_EQ(il.SetSock(p[0]), 0);
    EXPECT_EQ(il.IsConnectionClosed(), 1);
    ::close(p[1]);
}

// A message in flight whose transfer failed never completes, so a close
// request queued behind it would never be carried out, and an Error() that
// closes would queue one close per failed event while the socket stays
// open. Such a close is made at once; requests behind it wait for SetSock().
TEST(QFailures, CloseAfterTheMessageInFlightFailedClosesAtOnce)
{
    UnixPair pair;
    const int fd = pair.releaseA();
    RecordingQ t(fd, 12);
    ASSERT_EQ(t.TransmitMessage(1, Buffer("lost")), 0);
    ASSERT_EQ(t.TransmitMessage(2, Buffer("waits")), 0);
    ::close(pair.releaseB());  // the peer is gone: the write fails with EPIPE
    int errors = 0;
    t.onError = [&] {
        ++errors;
        t.CloseConnection();
    };
    MsgTrace trace;
    Pump(t, fd, OUT);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.QueuedRequests(), 1u);  // message 2, for the next connection
    EXPECT_EQ(trace.calls(),
              (Strings{SendFailedRecord(EPIPE), ErrorEntry(IPC_ERR_OS_BASE + EPIPE)}));

    // The next connection carries the waiting message.
    UnixPair next;
    const int fn = next.releaseA();
    t.onError = nullptr;
    ASSERT_EQ(t.SetSock(fn), 0);
    Pump(t, fn, OUT);
    EXPECT_EQ(ReadMessage(next.b()), "2:waits");
    EXPECT_EQ(t.QueuedRequests(), 0u);
    t.CloseConnection();
}

// A message the message layer refused at its start (here: the byte layer
// lost its socket underneath) likewise leaves nothing to wait for.
TEST(QFailures, CloseAfterARefusedStartClosesAtOnce)
{
    UnixPair pair;
    RecordingQ t(pair.releaseA(), 12);
    t.CloseSocket();  // the byte layer only: the message layer stays open
    EXPECT_EQ(t.TransmitMessage(1, Buffer("refused")), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_NO_SOCKET);
    EXPECT_EQ(t.IsTransmittingMsg(), 1);
    t.CloseConnection();
    EXPECT_EQ(t.IsConnectionClosed(), 1);
    EXPECT_EQ(t.QueuedRequests(), 0u);
}
