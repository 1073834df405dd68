// The byte layer's output: chunks capped below the send buffer, a size
// that cannot be read, writes that would block or fail, repeated events.
#include "support/LLFixture.h"
#include "support/TestSupport.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ipctest;

// A send buffer of 8192 (4096 set, doubled by the system): chunks of 8191
// while the remainder is not smaller, each after a renewed Select.
TEST(LLChunking, WritesAreCappedBelowTheSendBuffer)
{
    struct Event {
        int written;
        bool renewedSelect;
    };
    struct Case {
        const char* scenario;
        std::uint32_t length;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"20000 bytes: two capped chunks and the rest", 20000, {{8191, true}, {8191, true}, {3618, false}}},
        {"exactly the buffer size counts as not smaller", 8192, {{8191, true}, {1, false}}},
        {"one below the buffer size goes whole", 8191, {{8191, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        TcpPair pair;
        int requested = 4096;
        ASSERT_EQ(::setsockopt(pair.a(), SOL_SOCKET, SO_SNDBUF, &requested, sizeof requested), 0);
        ASSERT_EQ(SendBufferOf(pair.a()), 8192) << "the system does not double SO_SNDBUF";
        const SOCKET fd = S(pair.a());
        const std::vector<char> data = Pattern(c.length);
        Journal j;
        VskGError.Set(kSentinel);
        RecordingLL o(j, fd);
        ASSERT_EQ(j.entries(), Entries{RecordEntry(7, kUpdate, "send_buffer_size: 8192 \n", kSentinel)});
        j.clear();

        ASSERT_EQ(o.TransmitData(data.data(), c.length), 0);
        EXPECT_EQ(j.entries(), Entries{SelectEntry(fd, OUT)});
        EXPECT_TRUE(NothingWaiting(pair.b()));
        size_t offset = 0;
        for (size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE(i);
            const Event& e = c.events[i];
            j.clear();
            ASSERT_EQ(o.NetEvent(fd, OUT), 0);
            Entries expected;
            if (e.renewedSelect)
                expected.push_back(SelectEntry(fd, OUT));
            if (i + 1 == c.events.size()) {
                expected.push_back(SelectEntry(fd, 0));
                expected.push_back("DataTransmitted");
            }
            EXPECT_EQ(j.entries(), expected);
            std::vector<char> got(static_cast<size_t>(e.written));
            ASSERT_TRUE(ReadExact(pair.b(), got.data(), got.size()));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(offset)));
            EXPECT_TRUE(NothingWaiting(pair.b()));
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
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const SOCKET fd = S(p[1]);
    Journal j;
    VskGError.Set(kSentinel);
    RecordingLL o(j, fd);
    // No Error() from a constructor: the record is the whole report.
    EXPECT_EQ(j.entries(), Entries{RecordEntry(
                               3, kUpdate, "Error reading send_buffer_size from socket " + std::to_string(p[1]) + " \n",
                               kSentinel)});
    EXPECT_EQ(o.state(), 0u);

    // The handle now names a socket whose size was never read.
    UnixPair pair;
    ASSERT_EQ(::dup2(pair.a(), p[1]), p[1]);
    j.clear();
    const std::vector<char> data = Pattern(60000);
    ASSERT_EQ(o.TransmitData(data.data(), data.size()), 0);
    ASSERT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, OUT), SelectEntry(fd, 0), "DataTransmitted"}));
    std::vector<char> got(data.size());
    ASSERT_TRUE(ReadExact(pair.b(), got.data(), got.size()));
    EXPECT_EQ(got, data);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(LLSendBufferSize, UnreadableSizeInLLSetSockReportsAndStillAttaches)
{
    int fd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    Journal j;
    RecordingLL o(j);
    std::uint32_t stateInError = 0xFF;
    o.onError = [&] { stateInError = o.state(); };
    VskGError.Set(kSentinel);
    EXPECT_EQ(o.LLSetSock(S(fd), Com_INetDevice::PLAIN), 0);
    EXPECT_EQ(
        j.entries(),
        (Entries{RecordEntry(3, kUpdate, "Error reading send_buffer_size from socket " + std::to_string(fd) + " \n",
                             kSentinel),
                 ErrorEntry(kSentinel)}));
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

    for (unsigned long length : {0ul, 3ul}) {
        SCOPED_TRACE(length);
        j.clear();
        ASSERT_EQ(o.TransmitData("abc", length), 0);
        EXPECT_EQ(o.NetEvent(fd, OUT), 0);
        EXPECT_EQ(o.NetEvent(fd, OUT), 0);
        EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, OUT), SelectEntry(fd, 0), "DataTransmitted"}));
        EXPECT_EQ(o.state(), 0u);
    }
    EXPECT_EQ(ReadString(pair.b(), 3), "abc");
    EXPECT_TRUE(NothingWaiting(pair.b()));
}

TEST(LLOutput, WouldBlockWaitsForTheNextEvent)
{
    UnixPair pair;
    const SOCKET fd = S(pair.a());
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
    ASSERT_EQ(::send(pair.a(), "f", 1, MSG_NOSIGNAL), -1);
    Journal j;
    RecordingLL o(j, fd);
    ASSERT_EQ(o.TransmitData("0123456789", 10), 0);
    j.clear();
    VskGError.Set(kSentinel);
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(j.entries(),
              Entries{RecordEntry(7, kOut, "Send failed due to blocked socket. Wait for new FD_WRITE\n", kSentinel)});
    EXPECT_EQ(o.state(), kSending);

    std::vector<char> drain(filled);
    ASSERT_TRUE(ReadExact(pair.b(), drain.data(), drain.size()));
    j.clear();
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, 0), "DataTransmitted"}));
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
    EXPECT_EQ(j.entries(),
              (Entries{RecordEntry(3, kOut, "Send failed due to socket error (" + std::to_string(EPIPE) + ")\n",
                                   IPC_ERR_OS_BASE + EPIPE),
                       ErrorEntry(IPC_ERR_OS_BASE + EPIPE)}));
    EXPECT_EQ(o.state(), kSending);
}
