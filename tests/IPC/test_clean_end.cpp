// A peer that closes between two messages against one that closes inside a
// message: the same end-of-stream report, told apart by
// EndedAtMessageBoundary().
#include "IPC/IPC_Errors.h"
#include "support/HardSupport.h"
#include "support/MsgRecording.h"
#include "support/Records.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <vector>

using namespace ipctest;
using Strings = std::vector<std::string>;

namespace {

constexpr unsigned short IN = Vsk_Listener::IN;

// One message in 64-byte blocks: the block holds header, body and padding.
std::string Block64(int type, const std::string& body)
{
    std::string block = Frame(type, body);
    block.resize(64, '\0');
    return block;
}

struct EndCase {
    const char* scenario;
    unsigned long blockSize;
    std::string sent;  // what the peer sends before it closes
    Strings delivered;
    int outstanding;  // bytes the receiver still waited for
    bool boundary;
};

}  // namespace

TEST(CleanEnd, CloseBetweenMessagesToldApartFromCloseInsideOne)
{
    const std::string header100 = Frame(7, std::string(100, 'b')).substr(0, 12);
    const EndCase cases[] = {
        // Before the first message: a header awaited, none of it arrived.
        {"before any message", 12, "", {}, 12, true},
        // After a whole message, while the next header is awaited.
        {"between two messages", 12, Frame(3, "abc"), {"Header 3 3", "Message 3 3"}, 12, true},
        // With 64-byte blocks the boundary is a whole block.
        {"between two 64-byte blocks", 64, Block64(3, "abc"), {"Header 3 3", "Message 3 3"}, 64, true},
        // Part of a header.
        {"inside a header", 12, Frame(3, "abc").substr(0, 5), {}, 7, false},
        {"inside a 64-byte block", 64, Block64(3, "abc").substr(0, 20), {}, 44, false},
        // A header whose body never came, or came in part.
        {"before any byte of a body", 12, header100, {"Header 7 100"}, 100, false},
        {"inside a body", 12, header100 + std::string(40, 'b'), {"Header 7 100"}, 60, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.scenario);
        MsgTrace trace(7);
        TcpPair pair;
        const int fd = pair.releaseA();
        RecordingIL t(fd, c.blockSize);
        std::string body;
        t.onHeader = [&](int, unsigned long length) {
            body.resize(length);
            t.ReceiveMessage(body.data());
        };
        t.onMessage = [&](int, char*, unsigned long) { t.ReceiveHeader(); };
        t.onError = [&] { t.CloseConnection(); };
        EXPECT_FALSE(t.EndedAtMessageBoundary());  // no end yet
        trace.clear();  // the send-buffer trace of the construction

        ASSERT_EQ(t.ReceiveHeader(), 0);
        ASSERT_TRUE(WriteAll(pair.b(), c.sent.data(), c.sent.size()));
        ::shutdown(pair.b(), SHUT_WR);
        Pump(t, static_cast<SOCKET>(fd), IN);

        Strings expected = c.delivered;
        expected.push_back(BrokenSocketRecord(c.outstanding));
        expected.push_back("Error " + std::to_string(IPC_ERR_BROKEN_SOCKET));
        // The message layer's record of a failed ReceiveData() follows when
        // the end was found inside that call, as the device already held it.
        Strings calls = trace.calls();
        if (calls.size() > expected.size())
            calls.resize(expected.size());
        EXPECT_EQ(calls, expected);
        // Still answered after the CloseConnection() made in Error().
        EXPECT_EQ(t.IsConnectionClosed(), 1);
        EXPECT_EQ(t.EndedAtMessageBoundary(), c.boundary);

        // The next connection starts without an end.
        TcpPair next;
        ASSERT_EQ(t.SetSock(static_cast<SOCKET>(next.releaseA())), 0);
        EXPECT_FALSE(t.EndedAtMessageBoundary());
        t.CloseConnection();
    }
}

// The most recent end counts: a clean end on one connection, then a broken
// one on the next, without the flag carrying over.
TEST(CleanEnd, TheMostRecentEndCounts)
{
    MsgTrace trace;
    RecordingIL t(12);
    t.onError = [&] { t.CloseConnection(); };
    const std::string sends[] = {"", Frame(3, "abc").substr(0, 2)};
    const bool expected[] = {true, false};
    for (int i = 0; i < 2; ++i) {
        TcpPair pair;
        const int fd = pair.releaseA();
        ASSERT_EQ(t.SetSock(static_cast<SOCKET>(fd)), 0);
        ASSERT_EQ(t.ReceiveHeader(), 0);
        ASSERT_TRUE(WriteAll(pair.b(), sends[i].data(), sends[i].size()));
        ::shutdown(pair.b(), SHUT_WR);
        Pump(t, static_cast<SOCKET>(fd), IN);
        EXPECT_EQ(VskGError.Get(), IPC_ERR_BROKEN_SOCKET);
        EXPECT_EQ(t.EndedAtMessageBoundary(), expected[i]) << i;
    }
}
