// The byte layer over real sockets: select contract, chunking, failure
// paths with their records and codes, closing and re-attaching.
#include "support/LLDoubles.h"
#include "support/TestSupport.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

using Entries = std::vector<std::string>;

// Function names as the records carry them. Rec() takes one as its second argument and the entries
// are compared as a whole, so a renamed method in the device's records must be renamed here too.
const std::string kNetEvent = "IPC_LLTransmission::NetEvent";
const std::string kReceiveData = "IPC_LLTransmission::ReceiveData";
const std::string kUpdate = "IPC_LLTransmission::UpdateSendBufferSize";
const std::string kOut = "IPC_LLTransmission::handle_out_event";
const std::string kIn = "IPC_LLTransmission::handle_in_event";
const std::string kSetSock = "IPC_LLTransmission::LLSetSock";

// Put into the register before an action, so that a record written before
// the action's code shows it and success paths show they set nothing.
constexpr unsigned long kSentinel = 1;

constexpr unsigned short IN = Vsk_Listener::IN;
constexpr unsigned short OUT = Vsk_Listener::OUT;
// These are bits of state() and can be set together: a device that sends and receives at once
// shows kSending | kReceiving. A value of 0 means a socket is attached and both directions are
// idle.
constexpr std::uint32_t kSending = RecordingLL::LL_SENDING;
constexpr std::uint32_t kReceiving = RecordingLL::LL_RECEIVING;
constexpr std::uint32_t kNoSocket = RecordingLL::LL_NO_SOCKET;

SOCKET S(int fd)
{
    return static_cast<SOCKET>(fd);
}

// Since 131 and 251 share no factor, 251 consecutive bytes are all different and the sequence then
// repeats: with seed 0 it starts 0, 131, 11 (262 - 251). The period fits no power of two, so a
// chunk that is lost, repeated or sent from a wrong offset shows as a mismatch. After 8191 bytes,
// for example, the sequence stands at position 159 of its period.
std::vector<char> Pattern(size_t n, unsigned seed = 0)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>((i * 131 + seed) % 251);
    return v;
}

// Asks the system for the size instead of assuming one, so the expected records hold on any
// default. A failed query leaves the 0 set here.
int SendBufferOf(int fd)
{
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    return size;
}

// The record an attach writes after reading the send buffer size. The code is whatever the
// register holds at that moment, so a test sets the register before it attaches the socket.
std::string SizeRecord(int fd, unsigned long code)
{
    return Rec(7, kUpdate, "send_buffer_size: " + std::to_string(SendBufferOf(fd)) + " \n", code);
}

// Reads exactly n bytes, waiting a bounded while for them.
bool ReadWithin(int fd, char* out, size_t n)
{
    // Counts the bytes already stored. The request below is always n - got, so bytes beyond the
    // wanted range stay in the socket, where NothingPending() can still find them.
    size_t got = 0;
    // Polls without data are counted over the whole call and never reset: 100 of them at 100 ms
    // give up after about 10 s of waiting. Turns that bring bytes cost nothing, and n == 0
    // succeeds without touching the socket.
    for (int idle = 0; got < n && idle < 100;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            ++idle;
            continue;
        }
        // MSG_DONTWAIT keeps the time bound: if the readiness seen by poll() is gone, the read
        // answers EAGAIN and the loop polls again instead of blocking.
        ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
        if (r == 0)
            return false;
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    return got == n;
}

// On failure the marker text is returned, so the caller's comparison fails and prints why. Bytes
// read up to that point are lost.
std::string ReadString(int fd, size_t n)
{
    std::string s(n, '\0');
    if (!ReadWithin(fd, &s[0], n))
        return "<short read>";
    return s;
}

// MSG_PEEK leaves a byte that is there in place for later reads. End of stream and other errors
// answer false as well, so true also says that the connection is still open.
bool NothingPending(int fd)
{
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// 0 at a clean end of stream, the errno of a failed read, -1 if data came.
int EndOfStream(int fd)
{
    // Waits up to 5 s for the end to arrive. If nothing comes, the non-blocking read below fails
    // and its EAGAIN is returned, which is not 0 and so fails a caller that expects a clean end. A
    // byte that did arrive is consumed.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    char c;
    ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return r == 0 ? 0 : r < 0 ? errno : -1;
}

}  // namespace

TEST(LLConstruction, NoSocketOrSocketWithoutAnySelect)
{
    Journal j;
    // Set before both constructions: the record expected below still carries this value, which
    // shows that attaching a socket sets no code.
    VskGError.Set(kSentinel);
    RecordingLL none(j);
    EXPECT_EQ(j.entries(), Entries{});
    EXPECT_EQ(none.state(), kNoSocket);
    EXPECT_EQ(none.GetSocket(), INVALID_SOCKET);

    UnixPair pair;
    RecordingLL attached(j, S(pair.a()));
    // The journal is shared by both objects, so this also confirms that the one without a socket
    // has added nothing. No Select entry appears, because no transfer has been asked for yet.
    EXPECT_EQ(j.entries(), Entries{SizeRecord(pair.a(), kSentinel)});
    EXPECT_EQ(attached.state(), 0u);
    EXPECT_EQ(attached.GetSocket(), S(pair.a()));
    EXPECT_EQ(j.records().at(0).file, "IPC/IPC_LLTransmission.cpp");
}

// Refusals: code, record (before the code where there is one), Error(), -1,
// and the state left as it was.
TEST(LLFailures, RefusalsReportAndLeaveStateAlone)
{
    // One refusal: setup brings the object into the refusing state, action must answer -1, and
    // stateAfter is the state before and after it. The expected entries are built by a function
    // because the descriptor numbers in their texts exist only once the pairs are open.
    struct Case {
        const char* scenario;
        bool attached;
        std::function<void(RecordingLL&)> setup;
        std::function<int(RecordingLL&, SOCKET other)> action;
        std::function<Entries(SOCKET fd, SOCKET other)> expected;
        std::uint32_t stateAfter;
    };
    // Static, so the lambdas in the table can name it without a capture. It also outlives the
    // ranges that setup leaves in progress.
    static char buffer[16];
    const auto nothing = [](RecordingLL&) {};
    const Case cases[] = {
        {"TransmitData while sending", true,
         [](RecordingLL& o) { o.TransmitData("0123456789", 10); },
         [](RecordingLL& o, SOCKET) { return o.TransmitData("xyz", 3); },
         [](SOCKET, SOCKET) { return Entries{Err(IPC_ERR_SEND_BUSY)}; }, kSending},
        {"TransmitData without a socket", false, nothing,
         [](RecordingLL& o, SOCKET) { return o.TransmitData("xyz", 3); },
         [](SOCKET, SOCKET) { return Entries{Err(IPC_ERR_NO_SOCKET)}; }, kNoSocket},
        {"ReceiveData without a socket", false, nothing,
         [](RecordingLL& o, SOCKET) { return o.ReceiveData(buffer, 4); },
         [](SOCKET, SOCKET) {
             // The record shows the sentinel and the Error() entry the new code: the code is set
             // between the two. The busy refusals above and below have no record at all, just the
             // Error() entry.
             return Entries{Rec(3, kReceiveData, "There is no socket yet \n", kSentinel),
                            Err(IPC_ERR_NO_SOCKET)};
         },
         kNoSocket},
        {"ReceiveData while receiving", true,
         [](RecordingLL& o) { o.ReceiveData(buffer, 4); },
         [](RecordingLL& o, SOCKET) { return o.ReceiveData(buffer, 4); },
         [](SOCKET, SOCKET) { return Entries{Err(IPC_ERR_RECV_BUSY)}; }, kReceiving},
        {"NetEvent without a socket", false, nothing,
         [](RecordingLL& o, SOCKET other) { return o.NetEvent(other, IN); },
         [](SOCKET, SOCKET) {
             return Entries{Rec(3, kNetEvent, "Gor Net Event but there is no socket yet \n", kSentinel),
                            Err(IPC_ERR_NO_SOCKET)};
         },
         kNoSocket},
        {"NetEvent for another handle", true, nothing,
         [](RecordingLL& o, SOCKET other) { return o.NetEvent(other, OUT); },
         [](SOCKET fd, SOCKET other) {
             return Entries{Rec(3, kNetEvent,
                                "Got event on wrong socket fd " + std::to_string(other) + " sock " +
                                    std::to_string(fd) + " \n",
                                kSentinel),
                            Err(IPC_ERR_WRONG_SOCKET)};
         },
         0},
        {"NetEvent for a handle that differs only above 32 bits", true, nothing,
         [](RecordingLL& o, SOCKET) { return o.NetEvent(o.GetSocket() + (SOCKET(1) << 32), IN); },
         [](SOCKET fd, SOCKET) {
             // Both numbers in the text are the same, because the printed handle has lost its
             // upper half: for descriptor 7 the event names 4294967303 and the text says 7. The
             // refusal therefore proves that the handles are compared at full width, not as they
             // are printed.
             return Entries{Rec(3, kNetEvent,
                                "Got event on wrong socket fd " + std::to_string(fd) + " sock " +
                                    std::to_string(fd) + " \n",
                                kSentinel),
                            Err(IPC_ERR_WRONG_SOCKET)};
         },
         0},
        {"LLSetSock with a socket attached", true, nothing,
         [](RecordingLL& o, SOCKET other) { return o.LLSetSock(other, Com_INetDevice::PLAIN); },
         [](SOCKET fd, SOCKET) {
             return Entries{Rec(3, kSetSock, "There is a already a socket " + std::to_string(fd) + " \n",
                                kSentinel),
                            Err(IPC_ERR_HAS_SOCKET)};
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // New sockets for each case, so nothing queued or left in progress by one case reaches the
        // next. The second pair supplies a handle that is open but not the attached one.
        UnixPair pair, another;
        Journal j;
        // Both objects are built for each case and write to the same journal; the case then picks
        // one. The size record of the attached object is dropped by the clear() below.
        RecordingLL plain(j);
        RecordingLL attached(j, S(pair.a()));
        RecordingLL& o = c.attached ? attached : plain;
        // Taken before setup and action, to show at the end that a refusal has not changed the
        // handle. For the object without a socket this is INVALID_SOCKET.
        const SOCKET fd = o.GetSocket();
        c.setup(o);
        // Drops the entries of construction and setup, such as the Select of a range already
        // started, so what follows belongs to the refused call alone.
        j.clear();
        VskGError.Set(kSentinel);
        EXPECT_EQ(c.action(o, S(another.a())), -1);
        EXPECT_EQ(j.entries(), c.expected(fd, S(another.a())));
        EXPECT_EQ(o.state(), c.stateAfter);
        EXPECT_EQ(o.GetSocket(), fd);
    }
}

TEST(LLFailures, RefusedTransmitLeavesTheRangeInProgress)
{
    UnixPair pair;
    Journal j;
    RecordingLL o(j, S(pair.a()));
    ASSERT_EQ(o.TransmitData("first", 5), 0);
    // The refused text has the same length as the first one, so the content read from the peer,
    // not its length, tells which range was kept.
    EXPECT_EQ(o.TransmitData("other", 5), -1);
    ASSERT_EQ(o.NetEvent(S(pair.a()), OUT), 0);
    EXPECT_EQ(ReadString(pair.b(), 5), "first");
    EXPECT_TRUE(NothingPending(pair.b()));
}

// A range of 2^31 bytes or more, whatever its width, fails at its first
// event and is never cut down to a smaller range that could complete.
TEST(LLFailures, RangesOf2To31BytesOrMoreFailWithBadCount)
{
    // The literals need a 64-bit unsigned long. Cut to 32 bits, 2^32 would become an empty range
    // and 2^32 + 5 a range of 5, and both could finish as if they had succeeded.
    const unsigned long lengths[] = {
        0x80000000ul,              // 2^31
        0xFFFFFFFFul,              // 2^32 - 1
        0x100000000ul,             // 2^32: its low word is 0
        0x100000005ul,             // 2^32 + 5: its low word is 5
        0x180000000ul,             // 2^32 + 2^31
    };
    for (unsigned long length : lengths) {
        SCOPED_TRACE(length);
        UnixPair pair;
        const SOCKET fd = S(pair.a());
        // Eight bytes wait before anything is received, enough to complete a range wrongly cut
        // down to 5. The untouched buffer at the end shows that none of them was read.
        ASSERT_TRUE(WriteAll(pair.b(), "peerdata", 8));
        char buffer[64] = {};
        Journal j;
        RecordingLL o(j, fd);
        j.clear();

        VskGError.Set(kSentinel);
        ASSERT_EQ(o.TransmitData(buffer, length), 0);
        EXPECT_EQ(o.NetEvent(fd, OUT), -1);
        EXPECT_EQ(j.entries(), (Entries{Sel(fd, OUT), Err(IPC_ERR_BAD_COUNT)}));
        // A failed range stays in progress and its condition stays selected. That is why the
        // ReceiveData() below selects IN | OUT and ends with both bits set.
        EXPECT_EQ(o.state(), kSending);
        EXPECT_TRUE(NothingPending(pair.b()));

        // A fresh device reports pending input, so the event runs inside
        // ReceiveData.
        j.clear();
        VskGError.Set(kSentinel);
        EXPECT_EQ(o.ReceiveData(buffer, length), -1);
        EXPECT_EQ(j.entries(), (Entries{Sel(fd, IN | OUT), Err(IPC_ERR_BAD_COUNT)}));
        EXPECT_EQ(o.state(), kSending | kReceiving);
        EXPECT_EQ(buffer[0], 0);
    }
}

// A send buffer of 8192 (4096 set, doubled by the system): chunks of 8191
// while the remainder is not smaller, each after a renewed Select.
TEST(LLChunking, WritesAreCappedBelowTheSendBuffer)
{
    // What one OUT event must do: put exactly this many bytes on the connection, and select OUT
    // again if a remainder is left after it.
    struct Event {
        int written;
        bool renewedSelect;
    };
    struct Case {
        const char* scenario;
        std::uint32_t length;
        std::vector<Event> events;
    };
    // With a limit of 8192, 20000 leaves 11809 after the first chunk, which is still not smaller,
    // and 3618 after the second, which goes out whole. For 8192 the remainder equals the limit, so
    // 8191 bytes go first and 1 follows; 8191 is below it and needs a single write.
    const Case cases[] = {
        {"20000 bytes: two capped chunks and the rest", 20000, {{8191, true}, {8191, true}, {3618, false}}},
        {"exactly the buffer size counts as not smaller", 8192, {{8191, true}, {1, false}}},
        {"one below the buffer size goes whole", 8191, {{8191, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        TcpPair pair;
        // The sizes in the table hold only for a send buffer of 8192, so the doubled value is
        // asserted before anything is sent. The option is set before the device is attached,
        // because the size is read at that point.
        int requested = 4096;
        ASSERT_EQ(::setsockopt(pair.a(), SOL_SOCKET, SO_SNDBUF, &requested, sizeof requested), 0);
        ASSERT_EQ(SendBufferOf(pair.a()), 8192) << "the system does not double SO_SNDBUF";
        const SOCKET fd = S(pair.a());
        const std::vector<char> data = Pattern(c.length);
        Journal j;
        VskGError.Set(kSentinel);
        RecordingLL o(j, fd);
        ASSERT_EQ(j.entries(), Entries{Rec(7, kUpdate, "send_buffer_size: 8192 \n", kSentinel)});
        j.clear();

        ASSERT_EQ(o.TransmitData(data.data(), c.length), 0);
        EXPECT_EQ(j.entries(), Entries{Sel(fd, OUT)});
        // TransmitData() only notes the range and selects OUT; the first byte moves when the event
        // comes.
        EXPECT_TRUE(NothingPending(pair.b()));
        size_t offset = 0;
        for (size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE(i);
            const Event& e = c.events[i];
            j.clear();
            ASSERT_EQ(o.NetEvent(fd, OUT), 0);
            Entries expected;
            if (e.renewedSelect)
                expected.push_back(Sel(fd, OUT));
            // The last event selects nothing new: it withdraws OUT and then reports completion. An
            // earlier event shows the renewed Select and no callback.
            if (i + 1 == c.events.size()) {
                expected.push_back(Sel(fd, 0));
                expected.push_back("DataTransmitted");
            }
            EXPECT_EQ(j.entries(), expected);
            std::vector<char> got(static_cast<size_t>(e.written));
            // Asking for exactly the expected count and then finding nothing pending fixes the
            // chunk size from both sides. It also empties the connection before the next event.
            ASSERT_TRUE(ReadWithin(pair.b(), got.data(), got.size()));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(offset)));
            EXPECT_TRUE(NothingPending(pair.b()));
            offset += got.size();
        }
        EXPECT_EQ(o.state(), 0u);
    }
}

// A size that could not be read leaves 0, which must not give writes of 0 or
// -1 bytes: it sets no limit, so the range goes in one write without a
// renewed Select.
TEST(LLSendBufferSize, UnreadableSizeAtConstructionSetsNoChunkLimit)
{
    // A pipe is not a socket, so asking it for SO_SNDBUF fails, yet its write end is a valid
    // descriptor that can later be replaced.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const SOCKET fd = S(p[1]);
    Journal j;
    VskGError.Set(kSentinel);
    RecordingLL o(j, fd);
    // No Error() from a constructor: the record is the whole report.
    EXPECT_EQ(j.entries(), Entries{Rec(3, kUpdate,
                                       "Error reading send_buffer_size from socket " +
                                           std::to_string(p[1]) + " \n",
                                       kSentinel)});
    EXPECT_EQ(o.state(), 0u);

    // The handle now names a socket whose size was never read.
    UnixPair pair;
    // dup2() puts the socket under the number the object already holds. The object notices nothing
    // and keeps the size 0 it stored, which is the case under test; attaching the socket in the
    // usual way would read its real size.
    ASSERT_EQ(::dup2(pair.a(), p[1]), p[1]);
    j.clear();
    const std::vector<char> data = Pattern(60000);
    ASSERT_EQ(o.TransmitData(data.data(), data.size()), 0);
    ASSERT_EQ(o.NetEvent(fd, OUT), 0);
    // One event suffices for 60000 bytes. Taken as a limit, 0 would never be larger than the
    // remainder and would cap the write at 0 - 1 bytes.
    EXPECT_EQ(j.entries(), (Entries{Sel(fd, OUT), Sel(fd, 0), "DataTransmitted"}));
    std::vector<char> got(data.size());
    ASSERT_TRUE(ReadWithin(pair.b(), got.data(), got.size()));
    EXPECT_EQ(got, data);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(LLSendBufferSize, UnreadableSizeInLLSetSockReportsAndStillAttaches)
{
    // The device file opens and can be attached, but it is no socket, so reading its send buffer
    // size fails.
    int fd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    Journal j;
    RecordingLL o(j);
    // A value the object is not expected to report, so the check for 0 below also proves that
    // Error() was called.
    std::uint32_t stateInError = 0xFF;
    o.onError = [&] { stateInError = o.state(); };
    VskGError.Set(kSentinel);
    // Attaching succeeds although Error() is called. The register is not given a new code: Error()
    // finds the sentinel that was there before.
    EXPECT_EQ(o.LLSetSock(S(fd), Com_INetDevice::PLAIN), 0);
    EXPECT_EQ(j.entries(), (Entries{Rec(3, kUpdate,
                                        "Error reading send_buffer_size from socket " +
                                            std::to_string(fd) + " \n",
                                        kSentinel),
                                    Err(kSentinel)}));
    // Error() already finds the socket attached, so it may close it.
    EXPECT_EQ(stateInError, 0u);
    EXPECT_EQ(o.state(), 0u);
    EXPECT_EQ(o.GetSocket(), S(fd));
    o.CloseSocket();
}

// An OUT event while nothing is being sent completes nothing; a zero-length
// range still completes at its first OUT event.
TEST(LLOutput, RepeatedOutEventCompletesNothing)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(j.entries(), Entries{});

    // The second event of each pass must add no entry, so a completion is reported once. Of the
    // two ranges only the second has bytes, which is why the peer reads "abc" a single time at the
    // end.
    for (unsigned long length : {0ul, 3ul}) {
        SCOPED_TRACE(length);
        j.clear();
        ASSERT_EQ(o.TransmitData("abc", length), 0);
        EXPECT_EQ(o.NetEvent(fd, OUT), 0);
        EXPECT_EQ(o.NetEvent(fd, OUT), 0);
        EXPECT_EQ(j.entries(), (Entries{Sel(fd, OUT), Sel(fd, 0), "DataTransmitted"}));
        EXPECT_EQ(o.state(), 0u);
    }
    EXPECT_EQ(ReadString(pair.b(), 3), "abc");
    EXPECT_TRUE(NothingPending(pair.b()));
}

// Nothing outstanding on input withdraws IN without DataReceived().
TEST(LLInput, NothingOutstandingWithdrawsInWithoutCallback)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    char buffer[4];
    EXPECT_EQ(o.ReceiveData(buffer, 0), 0);
    EXPECT_EQ(o.state(), 0u);
    EXPECT_EQ(o.NetEvent(fd, IN), 0);
    // The first two entries come from ReceiveData() itself: it selects IN, tries to read at once,
    // finds nothing outstanding and withdraws IN. The third comes from the separate event, which
    // withdraws again although no range was ever open.
    EXPECT_EQ(j.entries(), (Entries{Sel(fd, IN), Sel(fd, 0), Sel(fd, 0)}));
}

// Conditions are selected before any byte moves and withdrawn before the
// completion callback, which may start the next range or close.
TEST(LLSelectContract, CallbacksFindTheConditionWithdrawnAndMayContinueOrClose)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    int calls = 0;
    // The first completion starts another range from inside the callback and the second closes.
    // Both work only if the sending bit is cleared before the callback; otherwise the nested
    // TransmitData() would be refused as busy.
    o.onTransmitted = [&] {
        EXPECT_EQ(o.state() & kSending, 0u);
        if (++calls == 1)
            return o.TransmitData("second", 6);
        o.CloseSocket();
        return 0;
    };
    char in[3];
    ASSERT_EQ(o.ReceiveData(in, 3), 0);
    ASSERT_EQ(o.TransmitData("first", 5), 0);
    EXPECT_TRUE(NothingPending(pair.b()));
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    // IN is selected throughout because the 3-byte receive never completes. OUT comes and goes
    // around it for "first" and again for "second", and the closing Sel(fd, 0) drops the receive
    // without a DataReceived entry.
    EXPECT_EQ(j.entries(), (Entries{Sel(fd, IN), Sel(fd, IN | OUT), Sel(fd, IN), "DataTransmitted",
                                    Sel(fd, IN | OUT), Sel(fd, IN), "DataTransmitted", Sel(fd, 0)}));
    EXPECT_EQ(o.state(), kNoSocket);
    EXPECT_EQ(o.GetSocket(), INVALID_SOCKET);
    // CloseSocket() has closed this descriptor. The pair must give it up, or it would close the
    // same number a second time, when it may already belong to something else.
    pair.releaseA();
    EXPECT_EQ(ReadString(pair.b(), 11), "firstsecond");
    EXPECT_EQ(EndOfStream(pair.b()), 0);
}

TEST(LLSelectContract, DataReceivedMayClose)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    ASSERT_TRUE(WriteAll(pair.b(), "ping", 4));
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    // The state holds kSending alone: the receive is finished before its callback runs, while the
    // one-byte send is still waiting. Closing here drops that send, and ReceiveData() still
    // returns 0 without disturbing the closed state.
    o.onReceived = [&] {
        EXPECT_EQ(o.state(), kSending);
        o.CloseSocket();
        return 0;
    };
    char in[4];
    ASSERT_EQ(o.TransmitData("x", 1), 0);
    EXPECT_EQ(o.ReceiveData(in, 4), 0);
    EXPECT_EQ(j.entries(),
              (Entries{Sel(fd, OUT), Sel(fd, IN | OUT), Sel(fd, OUT), "DataReceived", Sel(fd, 0)}));
    EXPECT_EQ(o.state(), kNoSocket);
    EXPECT_EQ(std::string(in, 4), "ping");
    pair.releaseA();
}

TEST(LLInput, HeldInputCompletesInsideReceiveData)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    ASSERT_TRUE(WriteAll(pair.b(), "0123456789ab", 12));
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    char in[12];
    // Still false while ReceiveData() runs, so the check in the callback proves that completion
    // happens before the call returns and not at a later event.
    bool returned = false;
    o.onReceived = [&] {
        EXPECT_FALSE(returned);
        return 0;
    };
    EXPECT_EQ(o.ReceiveData(in, 12), 0);
    returned = true;
    EXPECT_EQ(j.entries(), (Entries{Sel(fd, IN), Sel(fd, 0), "DataReceived"}));
    EXPECT_EQ(std::string(in, 12), "0123456789ab");
}

// A partial read and a read that would block leave the range in progress
// with no record; the rest completes it.
TEST(LLInput, PartialAndWouldBlockReadsContinue)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    ASSERT_TRUE(WriteAll(pair.b(), "01234", 5));
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    VskGError.Set(kSentinel);
    char in[12];
    // Five of the 12 bytes are taken inside this call. The event after it finds the socket empty,
    // and neither step adds an entry, since IN stays selected until the remaining 7 arrive.
    EXPECT_EQ(o.ReceiveData(in, 12), 0);
    EXPECT_EQ(o.NetEvent(fd, IN), 0);
    EXPECT_EQ(j.entries(), Entries{Sel(fd, IN)});
    EXPECT_EQ(o.state(), kReceiving);
    ASSERT_TRUE(WriteAll(pair.b(), "56789ab", 7));
    EXPECT_EQ(o.NetEvent(fd, IN), 0);
    EXPECT_EQ(j.entries(), (Entries{Sel(fd, IN), Sel(fd, 0), "DataReceived"}));
    EXPECT_EQ(std::string(in, 12), "0123456789ab");
    EXPECT_EQ(VskGError.Get(), kSentinel);
}

TEST(LLInput, PeerClosedWithBytesOutstanding)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    ASSERT_TRUE(WriteAll(pair.b(), "abc", 3));
    ::close(pair.releaseB());
    Journal j;
    RecordingLL o(j, fd);
    char in[8];
    // Reads the 3 bytes that are there and leaves 5 outstanding, the number in the record below.
    // The end of the stream is met only by the next event, so this call still succeeds.
    ASSERT_EQ(o.ReceiveData(in, 8), 0);
    j.clear();
    VskGError.Set(kSentinel);
    EXPECT_EQ(o.NetEvent(fd, IN), -1);
    EXPECT_EQ(j.entries(),
              (Entries{Rec(7, kIn, "handle_in_event: Broken socket: nothing to read and len is 5\n", kSentinel),
                       Err(IPC_ERR_BROKEN_SOCKET)}));
    EXPECT_EQ(o.state(), kReceiving);
    EXPECT_EQ(j.records().at(0).file, "IPC/IPC_LLTransmission.cpp");
}

TEST(LLInput, FailedReadRecordsBeforeTheCode)
{
    TcpPair pair;
    const SOCKET fd = S(pair.a());
    // Lingering for 0 seconds makes close() send a reset instead of a normal end, so the read
    // fails with ECONNRESET rather than reporting end of stream.
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(pair.b(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(pair.releaseB());
    pollfd p{pair.a(), POLLIN, 0};
    // The reset needs a moment to arrive. Without this wait ReceiveData() could find nothing to
    // read yet and return 0.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    VskGError.Set(kSentinel);
    char in[4];
    EXPECT_EQ(o.ReceiveData(in, 4), -1);
    EXPECT_EQ(j.entries(),
              (Entries{Sel(fd, IN),
                       Rec(4, kIn, "Error on recv - errno " + std::to_string(ECONNRESET) + " \n", kSentinel),
                       Err(IPC_ERR_OS_BASE + ECONNRESET)}));
    EXPECT_EQ(o.state(), kReceiving);
}

TEST(LLOutput, WouldBlockWaitsForTheNextEvent)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    // The sending end must not block, or filling it would hang the test on the first send that
    // finds no room.
    SetNonBlocking(pair.a(), true);
    SetNonBlocking(pair.b(), true);
    const std::vector<char> filler(65536, 'f');
    size_t filled = 0;
    for (int i = 0; i < 1000; ++i) {
        ssize_t n = ::send(pair.a(), filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n < 0)
            break;
        filled += static_cast<size_t>(n);
    }
    // Proves that not even one byte fits any more, so the event below is certain to meet a full
    // socket.
    ASSERT_EQ(::send(pair.a(), "f", 1, MSG_NOSIGNAL), -1);
    Journal j;
    RecordingLL o(j, fd);
    ASSERT_EQ(o.TransmitData("0123456789", 10), 0);
    j.clear();
    VskGError.Set(kSentinel);
    // A full socket is no failure: the call returns 0, the range stays in progress, and no new
    // Select is needed because OUT was never withdrawn.
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(j.entries(),
              Entries{Rec(7, kOut, "Send failed due to blocked socket. Wait for new FD_WRITE\n", kSentinel)});
    EXPECT_EQ(o.state(), kSending);

    // Takes out exactly the filler bytes. This makes room for the ten waiting ones and leaves them
    // as the next thing the peer reads.
    std::vector<char> drain(filled);
    ASSERT_TRUE(ReadWithin(pair.b(), drain.data(), drain.size()));
    j.clear();
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(j.entries(), (Entries{Sel(fd, 0), "DataTransmitted"}));
    EXPECT_EQ(ReadString(pair.b(), 10), "0123456789");
    EXPECT_EQ(VskGError.Get(), kSentinel);
}

// The device writes without SIGPIPE: reaching the assertions at all shows it.
TEST(LLOutput, WriteToClosedPeerRecordsAfterTheCode)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    ::close(pair.releaseB());
    Journal j;
    RecordingLL o(j, fd);
    ASSERT_EQ(o.TransmitData("0123456789", 10), 0);
    j.clear();
    VskGError.Set(kSentinel);
    EXPECT_EQ(o.NetEvent(fd, OUT), -1);
    // Here the record already carries the new code, unlike the record of a failed read, which is
    // written before the code is set. The order of these two steps is part of what is compared.
    EXPECT_EQ(j.entries(),
              (Entries{Rec(3, kOut, "Send failed due to socket error (" + std::to_string(EPIPE) + ")\n",
                           IPC_ERR_OS_BASE + EPIPE),
                       Err(IPC_ERR_OS_BASE + EPIPE)}));
    EXPECT_EQ(o.state(), kSending);
}

// A failing completion callback has reported itself: the send side adds the
// record of a failed completion, the receive side nothing; both directions
// are idle already.
TEST(LLFailures, FailingCompletionCallbacksPassMinusOneUp)
{
    for (unsigned long length : {0ul, 3ul}) {
        SCOPED_TRACE(length);
        UnixPair pair;
        const SOCKET fd = S(pair.a());
        Journal j;
        RecordingLL o(j, fd);
        o.onTransmitted = [] { return -1; };
        ASSERT_EQ(o.TransmitData("abc", length), 0);
        j.clear();
        VskGError.Set(kSentinel);
        EXPECT_EQ(o.NetEvent(fd, OUT), -1);
        // OUT is withdrawn before the callback, so its failure leaves an idle object and not a
        // range that would be sent again. The sentinel in the record shows that the device sets no
        // code of its own for this.
        EXPECT_EQ(j.entries(), (Entries{Sel(fd, 0), "DataTransmitted",
                                        Rec(3, kOut, "handle_out_event: DataTransmitted() failed\n", kSentinel)}));
        EXPECT_EQ(o.state(), 0u);
    }

    UnixPair pair;
    const SOCKET fd = S(pair.a());
    ASSERT_TRUE(WriteAll(pair.b(), "abc", 3));
    Journal j;
    RecordingLL o(j, fd);
    o.onReceived = [] { return -1; };
    j.clear();
    VskGError.Set(kSentinel);
    char in[3];
    // The callback runs inside ReceiveData(), so its -1 comes back as the result of this very
    // call.
    EXPECT_EQ(o.ReceiveData(in, 3), -1);
    EXPECT_EQ(j.entries(), (Entries{Sel(fd, IN), Sel(fd, 0), "DataReceived"}));
    EXPECT_EQ(o.state(), 0u);
    EXPECT_EQ(VskGError.Get(), kSentinel);
}

// Only OUT moves bytes out; 0 and INOUT are input events, even while a send
// is in progress.
TEST(LLInput, ConditionsOtherThanOutAreInput)
{
    for (unsigned short condition : {static_cast<unsigned short>(0), Vsk_Listener::INOUT}) {
        SCOPED_TRACE(condition);
        UnixPair pair;
        const SOCKET fd = S(pair.a());
        Journal j;
        RecordingLL o(j, fd);
        char in[4];
        ASSERT_EQ(o.TransmitData("out", 3), 0);
        // Nothing is there to read yet, so this leaves the range open. The data is written
        // afterwards so that the event under test, and not this call, completes it.
        ASSERT_EQ(o.ReceiveData(in, 4), 0);
        ASSERT_TRUE(WriteAll(pair.b(), "data", 4));
        j.clear();
        EXPECT_EQ(o.NetEvent(fd, condition), 0);
        // IN goes and OUT stays selected, because the 3-byte send has not moved. INOUT contains
        // OUT and still sends nothing.
        EXPECT_EQ(j.entries(), (Entries{Sel(fd, OUT), "DataReceived"}));
        EXPECT_EQ(std::string(in, 4), "data");
        EXPECT_EQ(o.state(), kSending);
        EXPECT_TRUE(NothingPending(pair.b()));
    }
}

// CloseSocket drops transfers in progress without callbacks, keeps the
// device and gives it the next socket.
TEST(LLClose, CloseAndReattachReuseTheDevice)
{
    UnixPair first, second;
    Journal j;
    bool destroyed = false;
    VskGError.Set(kSentinel);
    // The object takes over this device and destroys it with itself unless DetachDevice() is
    // called first. The flag reports that destruction.
    auto* device = new RecordingDevice(j, S(first.a()), &destroyed);
    RecordingLL o(j, device);
    EXPECT_EQ(j.entries(), Entries{SizeRecord(first.a(), kSentinel)});
    EXPECT_EQ(o.GetSocket(), S(first.a()));
    EXPECT_EQ(o.state(), 0u);

    char in[4];
    ASSERT_EQ(o.TransmitData("abc", 3), 0);
    ASSERT_EQ(o.ReceiveData(in, 4), 0);
    j.clear();
    // The pair gives up the descriptor because CloseSocket() closes it. The number is kept to name
    // it in the expected Select entry.
    const SOCKET fd = S(first.releaseA());
    bool openAtSelect = false;
    // F_GETFD fails on a closed descriptor, so this records whether the socket was still open when
    // its interest was withdrawn.
    o.onSelect = [&](SOCKET s, unsigned short) { openAtSelect = ::fcntl(static_cast<int>(s), F_GETFD) != -1; };
    o.CloseSocket();
    o.onSelect = nullptr;
    // The device loses its handle first, and Select is then called with the old handle, which
    // therefore has to be saved before the device is told. The two transfers in progress leave no
    // callback entries.
    EXPECT_EQ(j.entries(), (Entries{Attach(INVALID_SOCKET), Sel(fd, 0)}));
    EXPECT_TRUE(openAtSelect) << "interest is withdrawn before the socket is closed";
    EXPECT_EQ(o.state(), kNoSocket);
    EXPECT_EQ(o.GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(EndOfStream(first.b()), 0);

    j.clear();
    EXPECT_EQ(o.LLSetSock(S(second.a()), Com_INetDevice::PLAIN), 0);
    // The same device is given the new handle and the send buffer size is read afresh, so a chunk
    // limit from the first socket cannot carry over.
    EXPECT_EQ(j.entries(), (Entries{Attach(S(second.a())), SizeRecord(second.a(), kSentinel)}));
    EXPECT_EQ(o.state(), 0u);
    EXPECT_FALSE(destroyed);
    ASSERT_EQ(o.TransmitData("xyz", 3), 0);
    ASSERT_EQ(o.NetEvent(S(second.a()), OUT), 0);
    EXPECT_EQ(ReadString(second.b(), 3), "xyz");
}

TEST(LLClose, CloseWithoutSocketStillWithdrawsInterest)
{
    Journal j;
    RecordingLL o(j);
    o.CloseSocket();
    // Select is called even so, with INVALID_SOCKET as the handle, so an implementation of Select
    // must accept that value.
    EXPECT_EQ(j.entries(), Entries{Sel(INVALID_SOCKET, 0)});
    EXPECT_EQ(o.state(), kNoSocket);
}

TEST(LLClose, DetachDeviceKeepsItAlive)
{
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach);
        UnixPair pair;
        Journal j;
        bool destroyed = false;
        auto* device = new RecordingDevice(j, S(pair.a()), &destroyed);
        {
            // The inner scope ends the object's life before the flag is read. Once detached, the
            // device belongs to the test, which deletes it below.
            RecordingLL o(j, device);
            if (detach)
                o.DetachDevice();
        }
        EXPECT_EQ(destroyed, !detach);
        if (detach)
            delete device;
    }
}

// Connections carry SO_LINGER with time 0; CloseSocket from the completion
// callback must still deliver every queued byte and then a clean end.
TEST(LLClose, QueuedBytesReachASlowReaderBeforeEndOfStream)
{
    TcpPair pair;
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(pair.a(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    // A small receive buffer and a slow reader keep many bytes queued on the sending side when the
    // close comes. If everything had already been delivered, the test would prove nothing.
    int small = 64 * 1024;
    ::setsockopt(pair.b(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SetNonBlocking(pair.a(), true);
    const std::vector<char> data = Pattern(8u << 20, 7);

    std::atomic<bool> readerFailed{false};
    // Written by the reader thread without a lock. This and endResult may be read only after
    // join().
    size_t received = 0;
    // Neither 0 nor an errno value, so a reader that ran out of turns without seeing an end is
    // told apart from one that did.
    int endResult = -2;
    std::thread reader([&] {
        std::vector<char> chunk(16384);
        for (int reads = 0; reads < 100000; ++reads) {
            ssize_t n = ::recv(pair.b(), chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                endResult = n == 0 ? 0 : errno;
                return;
            }
            // The length is checked first, so that surplus bytes count as a failure and are not
            // compared past the end of the data.
            if (received + static_cast<size_t>(n) > data.size() ||
                !std::equal(chunk.begin(), chunk.begin() + n, data.begin() + static_cast<long>(received)))
                readerFailed = true;
            received += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    Journal j(3);
    const SOCKET fd = S(pair.releaseA());
    RecordingLL o(j, fd);
    o.onTransmitted = [&] {
        o.CloseSocket();
        return 0;
    };
    ASSERT_EQ(o.TransmitData(data.data(), data.size()), 0);
    // Each writable turn sends another part. The last one runs the callback, which closes the
    // socket and so clears the sending bit and ends the loop; the turn count stops a transfer that
    // makes no progress.
    for (int turns = 0; (o.state() & kSending) != 0 && turns < 1000000; ++turns) {
        pollfd p{static_cast<int>(fd), POLLOUT, 0};
        ::poll(&p, 1, 1000);
        if (o.NetEvent(fd, OUT) != 0)
            break;
    }
    EXPECT_EQ(o.state(), kNoSocket);
    reader.join();
    EXPECT_FALSE(readerFailed);
    EXPECT_EQ(received, data.size());
    EXPECT_EQ(endResult, 0) << "the reader got " << std::strerror(endResult);
}

// Linux resets a connection closed with input still unread.
TEST(LLClose, UnreadInputDoesNotResetTheConnection)
{
    TcpPair pair;
    const std::vector<char> unread = Pattern(3000, 1);
    ASSERT_TRUE(WriteAll(pair.b(), unread.data(), unread.size()));
    // Waits up to 5 s (500 turns of 10 ms) until all 3000 bytes have arrived. Closing earlier
    // could happen with an empty input queue, where no reset would threaten.
    int queued = 0;
    for (int i = 0; i < 500 && queued < 3000; ++i) {
        ::ioctl(pair.a(), FIONREAD, &queued);
        if (queued < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(queued, 3000);

    Journal j;
    const SOCKET fd = S(pair.releaseA());
    RecordingLL o(j, fd);
    o.onTransmitted = [&] {
        o.CloseSocket();
        return 0;
    };
    const std::vector<char> reply = Pattern(5000, 2);
    ASSERT_EQ(o.TransmitData(reply.data(), reply.size()), 0);
    // The 5000 bytes are expected to go in one event, whose callback closes the socket with the
    // 3000 input bytes still unread.
    ASSERT_EQ(o.NetEvent(fd, OUT), 0);
    ASSERT_EQ(o.state(), kNoSocket);
    std::vector<char> got(reply.size());
    ASSERT_TRUE(ReadWithin(pair.b(), got.data(), got.size()));
    EXPECT_EQ(got, reply);
    EXPECT_EQ(EndOfStream(pair.b()), 0) << std::strerror(EndOfStream(pair.b()));
}

// A receiver that asks for the next range from DataReceived() nests inside
// ReceiveData only a bounded number of levels, however much the peer queued.
TEST(LLInput, ManyQueuedRangesCompleteWithBoundedNesting)
{
    constexpr int kRanges = 100000;
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    // One thread plays both ends, so a peer that blocked on a full socket would never let the
    // receiver empty it.
    SetNonBlocking(pair.b(), true);
    const std::vector<char> sent = Pattern(kRanges, 3);
    Journal j;
    RecordingLL o(j, fd);

    char slot = 0;
    std::vector<char> got;
    got.reserve(kRanges);
    int depth = 0;
    int maxDepth = 0;
    // Depth rises on entry and falls after the nested ReceiveData(), so it counts the callbacks
    // currently open on the stack. The byte is saved before the next range is requested, because
    // that range writes to the same slot.
    o.onReceived = [&] {
        maxDepth = std::max(maxDepth, ++depth);
        got.push_back(slot);
        int r = got.size() < static_cast<size_t>(kRanges) ? o.ReceiveData(&slot, 1) : 0;
        --depth;
        return r;
    };
    size_t pushed = 0;
    ASSERT_EQ(o.ReceiveData(&slot, 1), 0);
    // At most 1,000,000 turns for 100,000 ranges, so a receiver that stops making progress fails
    // the comparison below instead of looping for ever.
    for (int turns = 0; got.size() < static_cast<size_t>(kRanges) && turns < 10 * kRanges; ++turns) {
        if (pushed < sent.size()) {
            ssize_t n = ::send(pair.b(), sent.data() + pushed, sent.size() - pushed, MSG_NOSIGNAL);
            if (n > 0)
                pushed += static_cast<size_t>(n);
        }
        // When the nesting limit is reached the open range waits for an event, and this call
        // starts the next run of completions.
        ASSERT_EQ(o.NetEvent(fd, IN), 0);
        // Emptied on each turn, since every one-byte range adds several entries.
        j.clear();
    }
    EXPECT_EQ(got, sent);
    // More than one level shows that ranges really were completed inside one another, so the upper
    // bound below tests something.
    EXPECT_GT(maxDepth, 1);
    EXPECT_LT(maxDepth, 64);
}

// With the record unwanted nothing is logged, and the register and Error()
// behave as with logging on.
TEST(LLFailures, UnwantedRecordsChangeNothingElse)
{
    const std::function<int(RecordingLL&)> actions[] = {
        [](RecordingLL& o) {
            char in[4];
            return o.ReceiveData(in, 4);
        },
        [](RecordingLL& o) { return o.NetEvent(S(3), IN); },
    };
    for (const auto& action : actions) {
        Journal j(0);
        RecordingLL o(j);
        VskGError.Set(kSentinel);
        EXPECT_EQ(action(o), -1);
        // The same Error() entry as in the refusal table, with the record before it gone.
        EXPECT_EQ(j.entries(), Entries{Err(IPC_ERR_NO_SOCKET)});
        EXPECT_TRUE(j.records().empty());
    }
}

TEST(LLSocketLayer, ErrorNumberAndText)
{
    Journal j;
    RecordingLL o(j);
    // The error number is taken from errno at the time of the call, so a caller must ask before
    // another system call can change it.
    errno = EPIPE;
    EXPECT_EQ(o.get_socket_layer_error(), EPIPE);
    errno = ECONNRESET;
    // The text is just the number between two blanks, not a description of the error.
    EXPECT_STREQ(o.get_socket_layer_string_error(), (" " + std::to_string(ECONNRESET) + " ").c_str());
}
