// A signal that interrupts a read or a write of the byte layer before it
// moved anything is not a failure: the call is made again and the range
// completes.
#include "IPC/IPC_Errors.h"
#include "support/LLDoubles.h"
#include "support/TestSupport.h"

#include "framework/Vsk_SocketWrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ipctest;
using Strings = std::vector<std::string>;

namespace {

constexpr unsigned short IN = Vsk_Listener::IN;
constexpr unsigned short OUT = Vsk_Listener::OUT;

std::atomic<int> gSignals{0};

void OnSignal(int)
{
    ++gSignals;
}

// Installs a SIGUSR1 handler without SA_RESTART while alive, so that a
// blocking call it interrupts fails with EINTR.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &saved_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction saved_ {};
};

// The scheduler state of thread `tid` ('S': asleep in a blocking call).
char ThreadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The journal without Selects and the send-buffer trace.
Strings Calls(const Journal& journal)
{
    Strings out;
    for (const auto& e : journal.entries())
        if (e.rfind("Select(", 0) != 0 && e.find("UpdateSendBufferSize") == std::string::npos)
            out.push_back(e);
    return out;
}

// A plain device whose next reads fail with EINTR before moving anything.
class InterruptedDevice : public Com_INetDevice {
public:
    InterruptedDevice(Vsk_SocketWrapper& socket, int interruptions)
        : Com_INetDevice(socket), interruptions_(interruptions)
    {
    }
    int Read(char* buffer, int length, int flags) override
    {
        if (interruptions_ > 0) {
            --interruptions_;
            errno = EINTR;
            return -1;
        }
        return Com_INetDevice::Read(buffer, length, flags);
    }

private:
    int interruptions_;
};

}  // namespace

// A blocking write on a full socket, interrupted by a signal, is made again:
// once the peer reads, the range completes with no failure reported.
TEST(Interrupted, BlockingWriteInterruptedBySignal)
{
    InterruptingSignal handler;
    TcpPair pair;
    const int fd = pair.a();
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Fill the connection, so that the next write blocks before moving a byte.
    std::size_t filler = 0;
    SetNonBlocking(fd, true);
    char junk[4096] = {};
    for (int i = 0; i < 10000; ++i) {
        const ssize_t n = ::send(fd, junk, sizeof junk, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        filler += static_cast<std::size_t>(n);
    }
    SetNonBlocking(fd, false);
    ASSERT_GT(filler, 0u);

    Journal journal;
    RecordingLL t(journal, static_cast<SOCKET>(fd));
    std::string range(100 * 1000, '\0');
    for (std::size_t i = 0; i < range.size(); ++i)
        range[i] = static_cast<char>('a' + i % 23);
    ASSERT_EQ(t.TransmitData(range.data(), range.size()), 0);

    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const pthread_t selfThread = ::pthread_self();
    std::atomic<bool> writing{false};
    std::atomic<bool> done{false};
    std::string received;
    std::thread peer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!writing && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Asleep in the blocking write: interrupt it, and read only after the
        // handler ran, so that the write had moved nothing when it was hit.
        while (ThreadState(self) != 'S' && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ::pthread_kill(selfThread, SIGUSR1);
        while (gSignals == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        std::vector<char> chunk(64 * 1024);
        while (received.size() < filler + range.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pair.b(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) {
                if (done)
                    break;  // the writer gave up: nothing more will come
                continue;
            }
            const ssize_t n = ::recv(pair.b(), chunk.data(), chunk.size(), 0);
            if (n <= 0)
                break;
            received.append(chunk.data(), static_cast<std::size_t>(n));
        }
    });

    gSignals = 0;
    writing = true;
    int rc = 0;
    for (int i = 0; i < 10000 && rc == 0 && (t.state() & RecordingLL::LL_SENDING); ++i)
        rc = t.NetEvent(static_cast<SOCKET>(fd), OUT);
    done = true;
    peer.join();

    EXPECT_GE(gSignals.load(), 1);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Calls(journal), (Strings{"DataTransmitted"}));
    ASSERT_EQ(received.size(), filler + range.size());
    EXPECT_TRUE(received.compare(filler, range.size(), range) == 0);
}

// Reads interrupted before they moved anything are made again within the
// same event: the range completes, nothing is reported.
TEST(Interrupted, ReadInterruptedBeforeAnyByte)
{
    for (int interruptions : {1, 3}) {
        SCOPED_TRACE(interruptions);
        TcpPair pair;
        Vsk_SocketWrapper wrapper(static_cast<SOCKET>(pair.a()));
        Journal journal;
        RecordingLL t(journal, new InterruptedDevice(wrapper, interruptions));
        ASSERT_TRUE(WriteAll(pair.b(), "hello", 5));
        char buffer[5] = {};
        journal.clear();
        // The plain device answers "input may be waiting" before any read, so
        // the event runs inside ReceiveData.
        const int rc = t.ReceiveData(buffer, sizeof buffer);
        for (int i = 0; i < 100 && rc == 0 && (t.state() & RecordingLL::LL_RECEIVING); ++i) {
            pollfd p{pair.a(), POLLIN, 0};
            ::poll(&p, 1, 100);
            t.NetEvent(static_cast<SOCKET>(pair.a()), IN);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Calls(journal), (Strings{"DataReceived"}));
        EXPECT_EQ(std::string(buffer, 5), "hello");
    }
}
