// A long exchange under one reactor: a client that reaches the service with
// OpenConnection() through a ports file, and a server on a socket accepted
// by a listening endpoint, echoing every message. Every byte is checked on
// both sides, for every reactor kind, and on the library's reactor with
// each network device.
#include "IPC/IPC_AceInterface.h"
#include "IPC/reactor/IPC_AceReactorImpl.h"
#include "examples/BodyPattern.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "support/AceSupport.h"
#include "support/TestSupport.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kMessages = 10000;
constexpr std::uint32_t kMaxSize = 1u << 20;

// Sizes biased small, with the edges always present: empty, one byte, and
// the largest.
std::vector<std::uint32_t> Sizes()
{
    std::mt19937 random(20240611);
    std::vector<std::uint32_t> sizes;
    sizes.reserve(kMessages);
    sizes.push_back(0);
    sizes.push_back(1);
    sizes.push_back(kMaxSize);
    while (sizes.size() < static_cast<size_t>(kMessages)) {
        const unsigned pick = random() % 1000;
        std::uint32_t limit = 64;
        if (pick >= 995)
            limit = kMaxSize;
        else if (pick >= 970)
            limit = 256 * 1024;
        else if (pick >= 850)
            limit = 64 * 1024;
        else if (pick >= 600)
            limit = 1024;
        sizes.push_back(random() % (limit + 1));
    }
    return sizes;
}

struct Tally {
    int errors = 0;
    int mismatches = 0;
    std::string firstProblem;

    void problem(const std::string& what)
    {
        ++mismatches;
        if (firstProblem.empty())
            firstProblem = what;
    }
};

class EchoServer : public IPC_AceInterface {
public:
    EchoServer(ACE_Reactor* reactor, const std::vector<std::uint32_t>& sizes, Tally& tally)
        : IPC_AceInterface(reactor), sizes_(sizes), tally_(tally)
    {
    }
    ~EchoServer() override = default;

    int received = 0;
    int transmitted = 0;

protected:
    void HeaderReceived(int type, unsigned long length) override
    {
        if (type != received || length != sizes_[static_cast<size_t>(received)])
            tally_.problem("server: header " + std::to_string(type) + "/" + std::to_string(length));
        in_.resize(length);
        ReceiveMessage(in_.data());
    }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        FillBody(expected_, static_cast<std::uint32_t>(received), length);
        if (length != 0 && std::memcmp(data, expected_.data(), length) != 0)
            tally_.problem("server: body of message " + std::to_string(received));
        ++received;
        in_.swap(echo_);
        // Receiving the next header while the echo goes out asks for both.
        ReceiveHeader();
        TransmitMessage(type, echo_.data(), length);
    }
    void MessageTransmitted() override { ++transmitted; }
    void Error() override
    {
        ++tally_.errors;
        IPC_AceInterface::Error();
    }

private:
    const std::vector<std::uint32_t>& sizes_;
    Tally& tally_;
    std::vector<char> in_, echo_, expected_;
};

class EchoClient : public IPC_AceInterface {
public:
    EchoClient(ACE_Reactor* reactor, const std::vector<std::uint32_t>& sizes, Tally& tally)
        : IPC_AceInterface(reactor), sizes_(sizes), tally_(tally)
    {
    }
    ~EchoClient() override = default;

    int Start()
    {
        if (OpenConnection("exchange") != 0 || ReceiveHeader() != 0)
            return -1;
        return send_next();
    }
    bool done() const { return echoed == static_cast<int>(sizes_.size()); }

    int echoed = 0;
    int transmitted = 0;

protected:
    void HeaderReceived(int type, unsigned long length) override
    {
        if (type != echoed || length != out_.size())
            tally_.problem("client: header " + std::to_string(type) + "/" + std::to_string(length));
        in_.resize(length);
        ReceiveMessage(in_.data());
    }
    void MessageReceived(int, char* data, unsigned long length) override
    {
        if (length != out_.size() || (length != 0 && std::memcmp(data, out_.data(), length) != 0))
            tally_.problem("client: echo of message " + std::to_string(echoed));
        ++echoed;
        ReceiveHeader();
        if (!done())
            send_next();
    }
    void MessageTransmitted() override { ++transmitted; }
    void Error() override
    {
        ++tally_.errors;
        IPC_AceInterface::Error();
    }

private:
    int send_next()
    {
        FillBody(out_, static_cast<std::uint32_t>(echoed), sizes_[static_cast<size_t>(echoed)]);
        return TransmitMessage(echoed, out_.data(), out_.size());
    }

    const std::vector<std::uint32_t>& sizes_;
    Tally& tally_;
    std::vector<char> out_, in_;
};

// The whole exchange on one reactor implementation.
void RunExchange(ACE_Reactor_Impl* impl)
{
    const std::vector<std::uint32_t> sizes = Sizes();
    ACE_Reactor reactor(impl);
    Tally tally;
    ipctest::LogCapture log(4);

    EchoServer server(&reactor, sizes, tally);
    int accepted = 0;
    ipctest::ReactorListener listener(&reactor, [&](int sock) {
        ++accepted;
        if (server.SetSock(static_cast<SOCKET>(sock)) == 0)
            server.ReceiveHeader();
    });
    const int port = listener.Listen();
    ASSERT_GT(port, 0);
    ipctest::TempRoot root;
    root.WritePorts("exchange = " + std::to_string(port) + "\n");

    EchoClient client(&reactor, sizes, tally);
    // The service's backlog holds the connection until the reactor accepts it.
    ASSERT_EQ(client.Start(), 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (!client.done() && tally.errors == 0 && tally.mismatches == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        ACE_Time_Value wait(0, 100000);
        reactor.handle_events(wait);
    }

    EXPECT_EQ(tally.errors, 0);
    EXPECT_EQ(tally.mismatches, 0) << tally.firstProblem;
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(client.echoed, kMessages);
    EXPECT_EQ(server.received, kMessages);
    // Exactly one completion per message, on both sides, although output is
    // often reported twice (write readiness and notification).
    EXPECT_EQ(client.transmitted, kMessages);
    EXPECT_EQ(server.transmitted, kMessages);
    EXPECT_TRUE(log.records().empty()) << log.texts()[0];

    client.CloseConnection();
    server.CloseConnection();
    listener.Terminate();
}


class AceExchangeTest : public ::testing::TestWithParam<ipctest::ReactorKind> {
protected:
    std::unique_ptr<ACE_Reactor_Impl> MakeImpl() { return GetParam().make(); }
};

TEST_P(AceExchangeTest, TenThousandMessagesComeBackIntact)
{
    std::unique_ptr<ACE_Reactor_Impl> impl = MakeImpl();
    RunExchange(impl.get());
}

INSTANTIATE_TEST_SUITE_P(Reactors, AceExchangeTest, ::testing::ValuesIn(ipctest::ReactorKinds()),
                         ipctest::ReactorKindName);

// The library's reactor with the gathering device (its default) and with
// gathering switched off on its loop.
struct DeviceCase {
    const char* name;
    bool gathering;
};

std::string DeviceCaseName(const ::testing::TestParamInfo<DeviceCase>& param)
{
    return param.param.name;
}

class AceExchangeDeviceTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(AceExchangeDeviceTest, TenThousandMessagesComeBackIntactOnTheEngineReactor)
{
    IPC_AceReactorImpl impl;
    impl.Loop().SetGatheringDevices(GetParam().gathering);
    RunExchange(&impl);
    const Vsk_EventLoopProbe::DeviceStatistics& stats = Vsk_EventLoopProbe::DeviceStats(impl.Loop());
    if (GetParam().gathering) {
        // Small writes were gathered; every byte in and out went through
        // the devices.
        EXPECT_GT(stats.copiedOut, 0u);
        EXPECT_GT(stats.copiedIn + stats.directIn, 0u);
    } else {
        EXPECT_EQ(0u, stats.copiedIn + stats.directIn + stats.copiedOut + stats.directOut);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, AceExchangeDeviceTest,
                         ::testing::Values(DeviceCase{"gathering", true}, DeviceCase{"direct", false}),
                         DeviceCaseName);

}  // namespace
