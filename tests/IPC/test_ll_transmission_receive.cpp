// The byte layer's input: ranges completed at once or over several
// events, a peer that closes or resets, conditions that count as input and
// bounded nesting of ranges asked for from the completion callback.
#include "support/LLFixture.h"
#include "support/TestSupport.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ipctest;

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
    EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, IN), SelectEntry(fd, 0), SelectEntry(fd, 0)}));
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
    bool returned = false;
    o.onReceived = [&] {
        EXPECT_FALSE(returned);
        return 0;
    };
    EXPECT_EQ(o.ReceiveData(in, 12), 0);
    returned = true;
    EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, IN), SelectEntry(fd, 0), "DataReceived"}));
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
    EXPECT_EQ(o.ReceiveData(in, 12), 0);
    EXPECT_EQ(o.NetEvent(fd, IN), 0);
    EXPECT_EQ(j.entries(), Entries{SelectEntry(fd, IN)});
    EXPECT_EQ(o.state(), kReceiving);
    ASSERT_TRUE(WriteAll(pair.b(), "56789ab", 7));
    EXPECT_EQ(o.NetEvent(fd, IN), 0);
    EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, IN), SelectEntry(fd, 0), "DataReceived"}));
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
    ASSERT_EQ(o.ReceiveData(in, 8), 0);
    j.clear();
    VskGError.Set(kSentinel);
    EXPECT_EQ(o.NetEvent(fd, IN), -1);
    EXPECT_EQ(j.entries(),
              (Entries{RecordEntry(7, kIn, "handle_in_event: Broken socket: nothing to read and len is 5\n", kSentinel),
                       ErrorEntry(IPC_ERR_BROKEN_SOCKET)}));
    EXPECT_EQ(o.state(), kReceiving);
    EXPECT_EQ(j.records().at(0).file, "IPC/IPC_LLTransmission.cpp");
}

TEST(LLInput, FailedReadRecordsBeforeTheCode)
{
    TcpPair pair;
    const SOCKET fd = S(pair.a());
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(pair.b(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(pair.releaseB());
    pollfd p{pair.a(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    Journal j;
    RecordingLL o(j, fd);
    j.clear();
    VskGError.Set(kSentinel);
    char in[4];
    EXPECT_EQ(o.ReceiveData(in, 4), -1);
    EXPECT_EQ(j.entries(),
              (Entries{SelectEntry(fd, IN),
                       RecordEntry(4, kIn, "Error on recv - errno " + std::to_string(ECONNRESET) + " \n", kSentinel),
                       ErrorEntry(IPC_ERR_OS_BASE + ECONNRESET)}));
    EXPECT_EQ(o.state(), kReceiving);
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
        ASSERT_EQ(o.ReceiveData(in, 4), 0);
        ASSERT_TRUE(WriteAll(pair.b(), "data", 4));
        j.clear();
        EXPECT_EQ(o.NetEvent(fd, condition), 0);
        EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, OUT), "DataReceived"}));
        EXPECT_EQ(std::string(in, 4), "data");
        EXPECT_EQ(o.state(), kSending);
        EXPECT_TRUE(NothingWaiting(pair.b()));
    }
}

// A receiver that asks for the next range from DataReceived() nests inside
// ReceiveData only a bounded number of levels, however much the peer queued.
TEST(LLInput, ManyQueuedRangesCompleteWithBoundedNesting)
{
    constexpr int kRanges = 100000;
    UnixPair pair;
    const SOCKET fd = S(pair.a());
    SetNonBlocking(pair.b(), true);
    const std::vector<char> sent = Pattern(kRanges, 3);
    Journal j;
    RecordingLL o(j, fd);

    char slot = 0;
    std::vector<char> got;
    got.reserve(kRanges);
    int depth = 0;
    int maxDepth = 0;
    o.onReceived = [&] {
        maxDepth = std::max(maxDepth, ++depth);
        got.push_back(slot);
        int r = got.size() < static_cast<size_t>(kRanges) ? o.ReceiveData(&slot, 1) : 0;
        --depth;
        return r;
    };
    size_t pushed = 0;
    ASSERT_EQ(o.ReceiveData(&slot, 1), 0);
    for (int turns = 0; got.size() < static_cast<size_t>(kRanges) && turns < 10 * kRanges; ++turns) {
        if (pushed < sent.size()) {
            ssize_t n = ::send(pair.b(), sent.data() + pushed, sent.size() - pushed, MSG_NOSIGNAL);
            if (n > 0)
                pushed += static_cast<size_t>(n);
        }
        ASSERT_EQ(o.NetEvent(fd, IN), 0);
        j.clear();
    }
    EXPECT_EQ(got, sent);
    EXPECT_GT(maxDepth, 1);
    EXPECT_LT(maxDepth, 64);
}
