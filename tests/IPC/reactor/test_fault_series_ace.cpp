// The fault series against IPC_AceQInterface over a named service: the
// application queues numbered, checksummed messages (up to 8 awaiting their
// echo) through a fault proxy to an echo IPC_Server on the same reactor, and
// after each Error() aborts and connects again with OpenConnection (the
// class has no reconnect of its own). Faults are injected at random moments
// (the seed is printed; IPC_FAULT_SEED repeats a run).
//
// Must hold: nothing duplicated, reordered or corrupted; a loss only where a
// connection broke, in all no more than was awaited at the breaks; traffic
// flows again after every fault; every descriptor is closed at the end.
// The blackhole is left out: the class has no deadline of its own that would
// notice a silent peer.
//
// Short by default (2 faults of each kind); more with IPC_FAULTS_PER_KIND.
#include "IPC/IPC_AceQInterface.h"
#include "IPC/IPC_AceReactor.h"
#include "IPC/IPC_Service.h"
#include "SoakChecker.h"
#include "framework/Vsk_oBuffer.h"
#include "support/AceSupport.h"
#include "support/FaultKinds.h"
#include "support/FaultProxy.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ace/Time_Value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipctest::FaultProxy;

unsigned envNumber(const char* name, unsigned fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// The application: queues while there is room, reads every echo.
class SoakClient : public ipctest::AceRecorder<IPC_AceQInterface> {
public:
    SoakClient(ACE_Reactor* reactor, SoakChecker& checker) : AceRecorder(reactor), checker_(checker) {}

    using IPC_AceQInterface::AbortConnection;
    using IPC_AceQInterface::IsConnectionClosed;

    bool broken = false;
    bool sending = true;

    // Connects by name and starts reading and sending; false when refused.
    bool Open()
    {
        broken = false;
        if (OpenConnection("soak") != 0)
            return false;
        ReceiveHeader();
        Fill();
        return true;
    }

    void Fill()
    {
        while (sending && !broken && checker_.Room()) {
            checker_.Body(checker_.Next(), body_);
            auto* buffer = new Vsk_oBuffer(body_.size());
            buffer->write(body_.data(), static_cast<std::streamsize>(body_.size()));
            if (TransmitMessage(SoakChecker::TypeOf(checker_.Next()), buffer) != 0)
                return;
            checker_.Sent();
        }
    }

protected:
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        checker_.Echo(type, data, length);
        ReceiveHeader();
        Fill();
    }
    void Error() override
    {
        AceRecorder::Error();
        broken = true;
    }

private:
    SoakChecker& checker_;
    std::string body_;
};

// Every kind but the blackhole: this class has no deadline that would notice
// a silent peer.
using Kind = ipctest::FaultKind;
using ipctest::kFaultKindNames;
constexpr int kKinds = ipctest::kFaultKinds - 1;

TEST(FaultSeriesAce, QueuedInterfaceReconnectingByNameLosesOnlyWhatWasAwaited)
{
    const std::uint32_t seed = envNumber("IPC_FAULT_SEED", std::random_device{}());
    const unsigned perKind = envNumber("IPC_FAULTS_PER_KIND", ipctest::UnderMemoryChecker() ? 1 : 2);
    std::printf("fault series (queued reactor interface): seed=%u, %u faults of each of %d kinds\n", seed, perKind,
                static_cast<int>(kKinds));
    std::mt19937 random(seed);
    std::vector<Kind> order;
    for (unsigned i = 0; i < perKind; ++i)
        for (int k = 0; k < ipctest::kFaultKinds; ++k)
            if (k != ipctest::Blackhole)
                order.push_back(static_cast<Kind>(k));
    std::shuffle(order.begin(), order.end(), random);
    const auto pick = [&random](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

    const int descriptorsBefore = ipctest::OpenDescriptorCount();
    std::vector<double> reconnectMs;
    SoakChecker::Counts total;
    std::uint64_t allowance = 0, beyond = 0;
    {
        IPC_AceReactor reactor;
        IPC_Server server(reactor.Loop());
        server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
            c.Send(type, data, length);
        };
        ASSERT_EQ(server.Listen(0), 0);
        FaultProxy proxy(server.Port(), seed);
        ipctest::TempRoot root;
        root.WritePorts("soak = " + std::to_string(proxy.Port()) + "\n");
        SoakChecker checker(seed, ipctest::UnderMemoryChecker() ? 64 * 1024 : 1 << 20);
        SoakClient client(&reactor, checker);
        client.SetConnectTimeout(5s);

        // Runs the reactor for `d`, or until `done`; an Error() is answered
        // by an abort and a new connection by name.
        int reconnects = 0;
        const auto run = [&](std::chrono::milliseconds d, const std::function<bool()>& done) {
            const Clock::time_point end = Clock::now() + d;
            while (Clock::now() < end && !(done && done())) {
                ACE_Time_Value slice(0, 5000);
                reactor.handle_events(slice);
                if (client.broken) {
                    const Clock::time_point broke = Clock::now();
                    client.AbortConnection();
                    checker.Broken(true);
                    while (!client.Open() && Clock::now() < end) {
                        client.AbortConnection();
                        ACE_Time_Value pause(0, 10000);
                        reactor.handle_events(pause);
                    }
                    reconnectMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - broke).count());
                    ++reconnects;
                }
            }
            return done && done();
        };
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(run(20s, [&] { return checker.Get().echoed >= 20; })) << "no traffic before the faults";
        int n = 0;
        for (Kind k : order) {
            ++n;
            run(std::chrono::milliseconds(pick(20, 200)), {});
            const int reconnectsBefore = reconnects;
            ipctest::InjectFault(proxy, k, random);
            const bool breaking = ipctest::BreaksConnection(k);
            if (breaking)
                run(30s, [&] { return reconnects > reconnectsBefore; });
            else
                run(std::chrono::milliseconds(pick(200, 500)), {});
            proxy.Clear();
            const std::uint64_t echoed = checker.Get().echoed;
            ASSERT_TRUE(run(30s, [&] { return checker.Get().echoed >= echoed + 5; }))
                << "no traffic after fault " << n << " (" << kFaultKindNames[k] << "), seed " << seed;
            const bool broke = reconnects > reconnectsBefore;
            EXPECT_EQ(checker.BeyondPromise(), 0u)
                << "fault " << n << " (" << kFaultKindNames[k] << ") lost messages not awaited at an Error(), seed " << seed;
            if (breaking) {
                EXPECT_TRUE(broke) << "fault " << n << " (" << kFaultKindNames[k] << ") went unnoticed, seed " << seed;
            }
        }
        client.sending = false;
        EXPECT_TRUE(run(10s, [&] { return checker.Awaited() == 0; }))
            << checker.Awaited() << " echoes still awaited, " << client.QueuedRequests() << " requests queued, "
            << (client.IsConnectionClosed() ? "closed" : "open") << ", " << client.errors.size() << " errors";
        checker.Finish();
        client.CloseConnection();
        run(5s, [&] { return client.IsConnectionClosed() != 0 && server.Connections() == 0; });
        EXPECT_EQ(server.Connections(), 0u);
        server.Stop();
        proxy.Stop();
        total = checker.Get();
        allowance = checker.Allowance();
        beyond = checker.BeyondPromise();
    }
    std::sort(reconnectMs.begin(), reconnectMs.end());
    std::printf("sent=%llu echoed=%llu lost=%llu duplicated=%llu reordered=%llu corrupted=%llu reconnects=%llu\n",
                static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.echoed),
                static_cast<unsigned long long>(total.lost), static_cast<unsigned long long>(total.duplicated),
                static_cast<unsigned long long>(total.reordered), static_cast<unsigned long long>(total.corrupted),
                static_cast<unsigned long long>(total.reconnects));
    if (!reconnectMs.empty())
        std::printf("reconnect by name after Error(): median %.1f ms, worst %.1f ms over %zu; lost %llu of at most "
                    "%llu awaited\n",
                    reconnectMs[reconnectMs.size() / 2], reconnectMs.back(), reconnectMs.size(),
                    static_cast<unsigned long long>(total.lost), static_cast<unsigned long long>(allowance));
    EXPECT_EQ(total.duplicated, 0u);
    EXPECT_EQ(total.reordered, 0u);
    EXPECT_EQ(total.corrupted, 0u);
    EXPECT_LE(total.lost, allowance);
    EXPECT_EQ(beyond, 0u);
    EXPECT_EQ(total.sent, total.echoed + total.lost);
    EXPECT_EQ(ipctest::OpenDescriptorCount(), descriptorsBefore);
}

}  // namespace
