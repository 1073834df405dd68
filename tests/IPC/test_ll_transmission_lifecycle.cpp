// The byte layer's socket and device over a lifetime: construction,
// the select contract around the completion callbacks, closing (with every
// queued byte delivered) and attaching the next socket to the same device.
#include "support/LLFixture.h"
#include "support/TestSupport.h"

#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace ipctest;

TEST(LLConstruction, NoSocketOrSocketWithoutAnySelect)
{
    Journal j;
    VskGError.Set(kSentinel);
    RecordingLL none(j);
    EXPECT_EQ(j.entries(), Entries{});
    EXPECT_EQ(none.state(), kNoSocket);
    EXPECT_EQ(none.GetSocket(), INVALID_SOCKET);

    UnixPair pair;
    RecordingLL attached(j, S(pair.a()));
    EXPECT_EQ(j.entries(), Entries{SizeRecord(pair.a(), kSentinel)});
    EXPECT_EQ(attached.state(), 0u);
    EXPECT_EQ(attached.GetSocket(), S(pair.a()));
    EXPECT_EQ(j.records().at(0).file, "IPC/IPC_LLTransmission.cpp");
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
    EXPECT_TRUE(NothingWaiting(pair.b()));
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(o.NetEvent(fd, OUT), 0);
    EXPECT_EQ(j.entries(),
              (Entries{SelectEntry(fd, IN), SelectEntry(fd, IN | OUT), SelectEntry(fd, IN), "DataTransmitted",
                       SelectEntry(fd, IN | OUT), SelectEntry(fd, IN), "DataTransmitted", SelectEntry(fd, 0)}));
    EXPECT_EQ(o.state(), kNoSocket);
    EXPECT_EQ(o.GetSocket(), INVALID_SOCKET);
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
    o.onReceived = [&] {
        EXPECT_EQ(o.state(), kSending);
        o.CloseSocket();
        return 0;
    };
    char in[4];
    ASSERT_EQ(o.TransmitData("x", 1), 0);
    EXPECT_EQ(o.ReceiveData(in, 4), 0);
    EXPECT_EQ(j.entries(), (Entries{SelectEntry(fd, OUT), SelectEntry(fd, IN | OUT), SelectEntry(fd, OUT),
                                    "DataReceived", SelectEntry(fd, 0)}));
    EXPECT_EQ(o.state(), kNoSocket);
    EXPECT_EQ(std::string(in, 4), "ping");
    pair.releaseA();
}

// CloseSocket drops transfers in progress without callbacks, keeps the
// device and gives it the next socket.
TEST(LLClose, CloseAndReattachReuseTheDevice)
{
    UnixPair first, second;
    Journal j;
    bool destroyed = false;
    VskGError.Set(kSentinel);
    auto* device = new RecordingDevice(j, S(first.a()), &destroyed);
    RecordingLL o(j, device);
    EXPECT_EQ(j.entries(), Entries{SizeRecord(first.a(), kSentinel)});
    EXPECT_EQ(o.GetSocket(), S(first.a()));
    EXPECT_EQ(o.state(), 0u);

    char in[4];
    ASSERT_EQ(o.TransmitData("abc", 3), 0);
    ASSERT_EQ(o.ReceiveData(in, 4), 0);
    j.clear();
    const SOCKET fd = S(first.releaseA());
    bool openAtSelect = false;
    o.onSelect = [&](SOCKET s, unsigned short) { openAtSelect = ::fcntl(static_cast<int>(s), F_GETFD) != -1; };
    o.CloseSocket();
    o.onSelect = nullptr;
    EXPECT_EQ(j.entries(), (Entries{AttachEntry(INVALID_SOCKET), SelectEntry(fd, 0)}));
    EXPECT_TRUE(openAtSelect) << "interest is withdrawn before the socket is closed";
    EXPECT_EQ(o.state(), kNoSocket);
    EXPECT_EQ(o.GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(EndOfStream(first.b()), 0);

    j.clear();
    EXPECT_EQ(o.LLSetSock(S(second.a()), Com_INetDevice::PLAIN), 0);
    EXPECT_EQ(j.entries(), (Entries{AttachEntry(S(second.a())), SizeRecord(second.a(), kSentinel)}));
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
    EXPECT_EQ(j.entries(), Entries{SelectEntry(INVALID_SOCKET, 0)});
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
    int small = 64 * 1024;
    ::setsockopt(pair.b(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SetNonBlocking(pair.a(), true);
    const std::vector<char> data = Pattern(8u << 20, 7);

    std::atomic<bool> readerFailed{false};
    size_t received = 0;
    int endResult = -2;
    std::thread reader([&] {
        std::vector<char> chunk(16384);
        for (int reads = 0; reads < 100000; ++reads) {
            ssize_t n = ::recv(pair.b(), chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                endResult = n == 0 ? 0 : errno;
                return;
            }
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
    ASSERT_EQ(o.NetEvent(fd, OUT), 0);
    ASSERT_EQ(o.state(), kNoSocket);
    std::vector<char> got(reply.size());
    ASSERT_TRUE(ReadExact(pair.b(), got.data(), got.size()));
    EXPECT_EQ(got, reply);
    EXPECT_EQ(EndOfStream(pair.b()), 0) << std::strerror(EndOfStream(pair.b()));
}
