// The body budget of a server whose connections are spread over worker
// loops: each loop takes a share of it, and the server-wide limit still
// holds exactly; budget a loop holds unused comes back when another loop's
// body waits for it. Named for their threads, so that the
// thread-sanitizer stage runs them.
#include "IPC/IPC_AdmissionPolicy.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "support/ServicePeer.h"
#include "support/WorkerServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ipctest;

// The policy on its own: shares of several loops never take more than the
// budget together, the reserve still serves small bodies once it is spent,
// and what a share keeps unused goes back on request.
TEST(BudgetShares, SharesTogetherStayWithinTheBudget)
{
    IPC_AdmissionPolicy::Limits limits;
    limits.bodyBudget = 1 << 20;
    limits.bodyReserve = 64 << 10;
    IPC_AdmissionPolicy policy(limits);
    IPC_AdmissionPolicy::LoopShare a(policy), b(policy), c(policy);
    IPC_AdmissionPolicy::Claim ca, cb, cc, small;

    // Grants in pieces from three shares until nothing more is given.
    std::size_t granted = 0;
    for (int round = 0; round < 64; ++round) {
        granted += a.Grant(ca, 40 << 10, 16 << 20);
        granted += b.Grant(cb, 40 << 10, 16 << 20);
        granted += c.Grant(cc, 40 << 10, 16 << 20);
        ASSERT_LE(policy.BudgetTaken(), limits.bodyBudget);
    }
    EXPECT_EQ(granted, limits.bodyBudget);
    EXPECT_EQ(policy.BudgetInUse(), limits.bodyBudget);
    EXPECT_EQ(b.Grant(cb, 1, 16 << 20), 0u);
    // A small body gets the reserve, and only the reserve.
    EXPECT_EQ(a.Grant(small, 100 << 10, 64 << 10), limits.bodyReserve);
    EXPECT_EQ(policy.BudgetInUse(), limits.bodyBudget + limits.bodyReserve);
    a.Release(small);

    // A body that ends leaves at most two chunks unused in its share; given
    // back on request, another share can have them.
    a.Release(ca);
    EXPECT_LE(a.Held() - a.Used(), 2 * policy.Chunk());
    EXPECT_LT(policy.BudgetInUse(), limits.bodyBudget);
    // Another share takes all that came back; a still holds some unused.
    b.Grant(cb, limits.bodyBudget, 16 << 20);
    EXPECT_EQ(policy.BudgetTaken(), limits.bodyBudget);
    const std::size_t unused = a.Held();
    ASSERT_GT(unused, 0u);
    EXPECT_EQ(b.Grant(cb, unused, 16 << 20), 0u);
    a.ReturnUnused();
    EXPECT_EQ(a.Held(), 0u);
    EXPECT_EQ(b.Grant(cb, unused, 16 << 20), unused);
    EXPECT_EQ(policy.BudgetTaken(), limits.bodyBudget);

    b.Release(cb);
    c.Release(cc);
    EXPECT_EQ(policy.BudgetInUse(), 0u);
}

// The inline grant and settlement a reception makes first either do exactly
// what the calls do or leave everything to them: a share used through them
// and one used through the calls alone agree after every step.
TEST(BudgetShares, InlinePathsAgreeWithTheCalls)
{
    IPC_AdmissionPolicy::Limits limits;
    limits.bodyBudget = 1 << 20;
    limits.bodyReserve = 64 << 10;
    IPC_AdmissionPolicy inlinePolicy(limits), callPolicy(limits);
    IPC_AdmissionPolicy::LoopShare inlineShare(inlinePolicy), callShare(callPolicy);
    IPC_AdmissionPolicy::Claim inlineClaim, callClaim;
    struct Step {
        const char* what;
        bool grant;  // or settle to `bytes`
        std::size_t bytes;
        unsigned long long body;
    };
    const Step steps[] = {
        {"first grant: the share takes a chunk", true, 1000, 4000},
        {"grant within what the share holds", true, 2000, 4000},
        {"settle down to what arrived", false, 1500, 0},
        {"settle to what the claim holds already", false, 1500, 0},
        {"grant beyond what the share holds", true, 300000, 1 << 20},
        {"settle that leaves more than two chunks unused", false, 10, 0},
        {"grant of more than the budget for a small body: the reserve", true, 2 << 20, 32 << 10},
        {"settle of a claim holding reserve", false, 100, 0},
        {"release", false, 0, 0},
        {"grant again within what the share kept", true, 5000, 8000},
        {"release again", false, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.grant) {
            const std::size_t viaInline = inlineShare.GrantHeld(inlineClaim, step.bytes)
                                              ? step.bytes
                                              : inlineShare.Grant(inlineClaim, step.bytes, step.body);
            EXPECT_EQ(viaInline, callShare.Grant(callClaim, step.bytes, step.body));
        } else {
            if (!inlineShare.SettleHeld(inlineClaim, step.bytes))
                inlineShare.Settle(inlineClaim, step.bytes);
            callShare.Settle(callClaim, step.bytes);
        }
        EXPECT_EQ(inlineClaim.Bytes(), callClaim.Bytes());
        EXPECT_EQ(inlineShare.Held(), callShare.Held());
        EXPECT_EQ(inlineShare.Used(), callShare.Used());
        EXPECT_EQ(inlinePolicy.BudgetInUse(), callPolicy.BudgetInUse());
        EXPECT_EQ(inlinePolicy.BudgetTaken(), callPolicy.BudgetTaken());
    }
    EXPECT_EQ(inlinePolicy.BudgetInUse(), 0u);
}

// Attackers on connections over three worker loops announce bodies larger
// than the whole budget and send more than it: what the server holds of
// them never exceeds the budget. Once they are gone, a body of exactly the
// budget completes on each worker in turn, which needs the budget the
// other loops hold unused to come back.
TEST(BudgetShares, AttackersOverWorkerThreadsStayWithinTheBudget)
{
    IPC_Options options;
    options.bodyBudget = 1 << 20;
    options.bodyReserve = 0;
    options.maxMessage = 4 << 20;
    std::atomic<int> opened{0}, closed{0}, echoed{0};
    WorkerServer ws(3, options, [&](IPC_Server& server) {
        server.onOpen = [&](IPC_Connection&) { ++opened; };
        server.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
            if (c.Send(type, data, length) == 0)
                ++echoed;
        };
        server.onClose = [&](IPC_Connection&, bool) { ++closed; };
    });
    ASSERT_GT(ws.Port(), 0);
    Vsk_EventLoop idle;  // runs nothing but a tick: paces the waits below
    idle.RunEvery(1ms, [] {});

    auto inUse = [&] {
        std::uint64_t bytes = 0;
        ws.OnServer([&](IPC_Server& s) { bytes = s.Stats().bodyBudgetInUse; });
        return bytes;
    };

    const std::string attack = WireHeader(5, 3u << 20) + std::string(700 << 10, 'a');
    std::vector<std::unique_ptr<ServicePeer>> attackers;
    std::vector<std::size_t> written(6, 0);
    for (int i = 0; i < 6; ++i)
        attackers.push_back(std::make_unique<ServicePeer>(ws.Port()));
    std::uint64_t most = 0;
    bool waited = false;
    ASSERT_TRUE(idle.RunUntil(
        [&] {
            for (std::size_t i = 0; i < attackers.size(); ++i)
                written[i] += attackers[i]->WriteSome(attack, written[i]);
            const std::uint64_t now = inUse();
            most = now > most ? now : most;
            std::uint64_t budget = 0;
            ws.OnServer([&](IPC_Server& s) { budget = s.Stats().budget; });
            waited = budget > 0;
            return waited && now >= options.bodyBudget / 2;
        },
        30s));
    // More arrives for a while; none of it beyond the budget.
    for (int i = 0; i < 50; ++i) {
        idle.RunOnce(2);
        for (std::size_t j = 0; j < attackers.size(); ++j)
            written[j] += attackers[j]->WriteSome(attack, written[j]);
        const std::uint64_t now = inUse();
        most = now > most ? now : most;
    }
    EXPECT_LE(most, options.bodyBudget);
    EXPECT_TRUE(waited);

    attackers.clear();
    ASSERT_TRUE(idle.RunUntil([&] { return closed.load() == 6 && inUse() == 0; }, 30s));

    // Round-robin: three connections, one on each worker, one after another.
    const std::string whole = WireMessage(7, std::string(options.bodyBudget, 'w'));
    for (int i = 0; i < 3; ++i) {
        ServicePeer honest(ws.Port());
        ASSERT_TRUE(honest.Write(idle, whole));
        ASSERT_TRUE(honest.ReadAtLeast(idle, whole.size())) << "worker " << i;
        EXPECT_TRUE(honest.Received() == whole);
    }
    EXPECT_EQ(echoed.load(), 3);
}

}  // namespace
