// The reactor binding gives up a connection attempt at its time limit, so
// that OpenConnection() cannot hold the reactor's thread beyond it.
#include "IPC/IPC_Errors.h"
#include "support/AceSupport.h"
#include "support/FullQueue.h"
#include "support/TestSupport.h"

#include <ace/Reactor.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

template <class Probe>
class AceConnectTimeoutTest : public ::testing::Test {};

TYPED_TEST_SUITE(AceConnectTimeoutTest, ipctest::AceProbes, ipctest::AceProbeName);

TYPED_TEST(AceConnectTimeoutTest, AttemptToAFullQueueFailsAtTheLimit)
{
    ipctest::FullQueue queue;
    ASSERT_TRUE(queue.full());
    ipctest::TempRoot root;
    root.WritePorts("full = " + std::to_string(queue.port()) + "\n");
    ipctest::RecordingReactorImpl impl;
    ACE_Reactor reactor(&impl);
    TypeParam probe(&reactor);
    probe.SetConnectTimeout(std::chrono::milliseconds(200));
    const int before = ipctest::OpenDescriptorCount();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.OpenConnection("full"), -1);
    // A hang guard only: without the limit the attempt waits minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    EXPECT_EQ(probe.errors, (std::vector<unsigned long>{IPC_ERR_OS_BASE + ETIMEDOUT}));
    EXPECT_EQ(probe.GetSocket(), INVALID_SOCKET);
    EXPECT_TRUE(probe.IsConnectionClosed());
    EXPECT_TRUE(impl.calls.empty()) << ipctest::Describe(impl.calls);
    EXPECT_EQ(ipctest::OpenDescriptorCount(), before);
}

}  // namespace
