// The byte layer's refusals and failed completions: the code, the record
// (before the code where there is one), Error(), -1, and the state left.
#include "support/LLFixture.h"
#include "support/TestSupport.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

using namespace ipctest;

// Refusals: code, record (before the code where there is one), Error(), -1,
// and the state left as it was.
TEST(LLFailures, RefusalsReportAndLeaveStateAlone)
{
    struct Case {
        const char* scenario;
        bool attached;
        std::function<void(RecordingLL&)> setup;
        std::function<int(RecordingLL&, SOCKET other)> action;
        std::function<Entries(SOCKET fd, SOCKET other)> expected;
        std::uint32_t stateAfter;
    };
    static char buffer[16];
    const auto nothing = [](RecordingLL&) {};
    const Case cases[] = {
        {"TransmitData while sending", true, [](RecordingLL& o) { o.TransmitData("0123456789", 10); },
         [](RecordingLL& o, SOCKET) { return o.TransmitData("xyz", 3); },
         [](SOCKET, SOCKET) { return Entries{ErrorEntry(IPC_ERR_SEND_BUSY)}; }, kSending},
        {"TransmitData without a socket", false, nothing,
         [](RecordingLL& o, SOCKET) { return o.TransmitData("xyz", 3); },
         [](SOCKET, SOCKET) { return Entries{ErrorEntry(IPC_ERR_NO_SOCKET)}; }, kNoSocket},
        {"ReceiveData without a socket", false, nothing,
         [](RecordingLL& o, SOCKET) { return o.ReceiveData(buffer, 4); },
         [](SOCKET, SOCKET) {
             return Entries{RecordEntry(3, kReceiveData, "There is no socket yet \n", kSentinel),
                            ErrorEntry(IPC_ERR_NO_SOCKET)};
         },
         kNoSocket},
        {"ReceiveData while receiving", true, [](RecordingLL& o) { o.ReceiveData(buffer, 4); },
         [](RecordingLL& o, SOCKET) { return o.ReceiveData(buffer, 4); },
         [](SOCKET, SOCKET) { return Entries{ErrorEntry(IPC_ERR_RECV_BUSY)}; }, kReceiving},
        {"NetEvent without a socket", false, nothing,
         [](RecordingLL& o, SOCKET other) { return o.NetEvent(other, IN); },
         [](SOCKET, SOCKET) {
             return Entries{RecordEntry(3, kNetEvent, "Gor Net Event but there is no socket yet \n", kSentinel),
                            ErrorEntry(IPC_ERR_NO_SOCKET)};
         },
         kNoSocket},
        {"NetEvent for another handle", true, nothing,
         [](RecordingLL& o, SOCKET other) { return o.NetEvent(other, OUT); },
         [](SOCKET fd, SOCKET other) {
             return Entries{RecordEntry(3, kNetEvent,
                                        "Got event on wrong socket fd " + std::to_string(other) + " sock " +
                                            std::to_string(fd) + " \n",
                                        kSentinel),
                            ErrorEntry(IPC_ERR_WRONG_SOCKET)};
         },
         0},
        {"NetEvent for a handle that differs only above 32 bits", true, nothing,
         [](RecordingLL& o, SOCKET) { return o.NetEvent(o.GetSocket() + (SOCKET(1) << 32), IN); },
         [](SOCKET fd, SOCKET) {
             return Entries{RecordEntry(3, kNetEvent,
                                        "Got event on wrong socket fd " + std::to_string(fd) + " sock " +
                                            std::to_string(fd) + " \n",
                                        kSentinel),
                            ErrorEntry(IPC_ERR_WRONG_SOCKET)};
         },
         0},
        {"LLSetSock with a socket attached", true, nothing,
         [](RecordingLL& o, SOCKET other) { return o.LLSetSock(other, Com_INetDevice::PLAIN); },
         [](SOCKET fd, SOCKET) {
             return Entries{
                 RecordEntry(3, kSetSock, "There is a already a socket " + std::to_string(fd) + " \n", kSentinel),
                 ErrorEntry(IPC_ERR_HAS_SOCKET)};
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        UnixPair pair, another;
        Journal j;
        RecordingLL plain(j);
        RecordingLL attached(j, S(pair.a()));
        RecordingLL& o = c.attached ? attached : plain;
        const SOCKET fd = o.GetSocket();
        c.setup(o);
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
    EXPECT_EQ(o.TransmitData("other", 5), -1);
    ASSERT_EQ(o.NetEvent(S(pair.a()), OUT), 0);
    EXPECT_EQ(ReadString(pair.b(), 5), "first");
    EXPECT_TRUE(NothingWaiting(pair.b()));
}

// A range of 2^31 bytes or more, whatever its width, fails at its first
// event and is never cut down to a smaller range that could complete.
TEST(LLFailures, RangesOf2To31BytesOrMoreFailWithBadCount)
{
    const unsigned long lengths[] = {
        0x80000000ul,   // 2^31
        0xFFFFFFFFul,   // 2^32 - 1
        0x100000000ul,  // 2^32: its low word is 0
        0x100000005ul,  // 2^32 + 5: its low word is 5
        0x180000000ul,  // 2^32 + 2^31
    };
    for (unsigned long length : lengths) {
        SCOPED_TRACE(length);
        UnixPair pair;
        const SOCKET fd = S(pair.a());
        ASSERT_TRUE(WriteAll(pair.b(), "peerdata", 8));
        char buffer[64] = {};
        Journal j;
        RecordingLL o(j, fd);
        j.clear();

        VskGError.Set(kSentinel);
        ASSERT_EQ(o.TransmitData(buffer, length), 0);
        EXPECT_EQ(o.NetEvent(fd, OUT), -1);
        EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, OUT), ErrorEntry(IPC_ERR_BAD_COUNT)}));
        EXPECT_EQ(o.state(), kSending);
        EXPECT_TRUE(NothingWaiting(pair.b()));

        // A fresh device reports pending input, so the event runs inside
        // ReceiveData.
        j.clear();
        VskGError.Set(kSentinel);
        EXPECT_EQ(o.ReceiveData(buffer, length), -1);
        EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, IN | OUT), ErrorEntry(IPC_ERR_BAD_COUNT)}));
        EXPECT_EQ(o.state(), kSending | kReceiving);
        EXPECT_EQ(buffer[0], 0);
    }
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
        EXPECT_EQ(j.entries(),
                  (Entries{SelectEntry(fd, 0), "DataTransmitted",
                           RecordEntry(3, kOut, "handle_out_event: DataTransmitted() failed\n", kSentinel)}));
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
    EXPECT_EQ(o.ReceiveData(in, 3), -1);
    EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, IN), SelectEntry(fd, 0), "DataReceived"}));
    EXPECT_EQ(o.state(), 0u);
    EXPECT_EQ(VskGError.Get(), kSentinel);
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
        EXPECT_EQ(j.entries(), Entries{ErrorEntry(IPC_ERR_NO_SOCKET)});
        EXPECT_TRUE(j.records().empty());
    }
}

TEST(LLSocketLayer, ErrorNumberAndText)
{
    Journal j;
    RecordingLL o(j);
    errno = EPIPE;
    EXPECT_EQ(o.get_socket_layer_error(), EPIPE);
    errno = ECONNRESET;
    EXPECT_STREQ(o.get_socket_layer_string_error(), (" " + std::to_string(ECONNRESET) + " ").c_str());
}
