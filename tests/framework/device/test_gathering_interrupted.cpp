// The gathering device and an interrupted write: the byte layer makes an
// interrupted call again, so the output the device holds must still be
// ahead of it then. Each write of the table is interrupted once while the
// device holds output; every message must still arrive whole and in order.
#include "IPC/IPC_ILTransmission.h"
#include "framework/Com_GatheringDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/DeviceConn.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace ipctest;

namespace {

// Fails the write after `interruptAt` more calls with EINTR, once.
class InterruptedDevice : public Com_GatheringDevice {
public:
    using Com_GatheringDevice::Com_GatheringDevice;
    int interruptAt = -1;
    int interrupted = 0;

protected:
    long WriteSocket(const iovec* parts, int count) override
    {
        if (interruptAt >= 0 && interruptAt-- == 0) {
            ++interrupted;
            errno = EINTR;
            return -1;
        }
        return Com_GatheringDevice::WriteSocket(parts, count);
    }
};

using Conn = ipctest::DeviceConn;

std::string body(int i)
{
    return std::string(static_cast<std::size_t>(1 + (i * 577) % 3000), static_cast<char>('a' + i % 26));
}

TEST(GatheringInterrupted, HeldOutputSurvivesAnInterruptedWrite)
{
    for (const int after : {0, 1, 3}) {
        Vsk_EventLoop loop;
        TcpPair pair;
        int small = 16384;
        ::setsockopt(pair.a(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(pair.b(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        SetNonBlocking(pair.a(), true);
        SetNonBlocking(pair.b(), true);
        Vsk_SocketWrapper a(static_cast<SOCKET>(pair.a())), b(static_cast<SOCKET>(pair.b()));
        auto* device = new InterruptedDevice(a);
        Conn sender(loop, device);
        Conn receiver(loop, new Com_GatheringDevice(b));
        // The sender waits for input too, so that its output is gathered.
        ASSERT_EQ(sender.ReceiveHeader(), 0);

        // Messages one after the other, nobody reading, until the device
        // holds output; then the interruption, the receiver starts, and more
        // follow.
        constexpr int kMessages = 400;
        std::vector<std::string> sent;
        const auto sendNext = [&] {
            sent.push_back(body(static_cast<int>(sent.size())));
            return sender.TransmitMessage(7, sent.back().data(), static_cast<unsigned long>(sent.back().size()));
        };
        sender.onTransmitted = [&] {
            if (device->interruptAt < 0 && device->interrupted == 0 && device->OutputHeld() > 0) {
                device->interruptAt = after;
                EXPECT_EQ(receiver.ReceiveHeader(), 0);
            }
            if (static_cast<int>(sent.size()) < kMessages) {
                EXPECT_EQ(sendNext(), 0);
            }
        };
        ASSERT_EQ(sendNext(), 0);
        const bool done = loop.RunUntil(
            [&] { return receiver.bodies.size() == static_cast<std::size_t>(kMessages) || !receiver.errors.empty(); },
            std::chrono::seconds(30));
        ASSERT_TRUE(done) << "interrupted after " << after;
        EXPECT_EQ(device->interrupted, 1) << "the interruption came while output was held";
        EXPECT_TRUE(sender.errors.empty());
        EXPECT_TRUE(receiver.errors.empty()) << receiver.errors.front();
        ASSERT_EQ(receiver.bodies.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            ASSERT_EQ(receiver.bodies[i], sent[i]) << "message " << i << ", interrupted after " << after;
    }
}

}  // namespace
