// A reconnecting IPC_Client sends numbered, checksummed messages of mixed
// sizes (empty to 1 MiB) through a fault proxy to an echo IPC_Server while
// faults of every kind are injected at random moments (the seed is printed;
// IPC_FAULT_SEED repeats a run). Per fault: what was lost, duplicated,
// reordered or corrupted, whether the connection broke, how long it took to
// notice (median) and to reconnect.
//
// Must hold: nothing duplicated, reordered or corrupted; a loss only where a
// connection broke, and in all no more than the messages awaited at the
// breaks (IPC_Client's at-most-once promise); traffic flows again after
// every fault; every descriptor is closed at the end.
//
// Short by default (2 faults of each kind); the full series:
//   IPC_FAULTS_PER_KIND=100 build/tests/test_fault_series
#include "IPC/IPC_Service.h"
#include "SoakChecker.h"
#include "framework/Vsk_EventLoop.h"
#include "support/FaultKinds.h"
#include "support/FaultProxy.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipctest::FaultProxy;

using Kind = ipctest::FaultKind;
using ipctest::kFaultKindNames;
// The main test casts 0 up to this count to Kind and indexes kFaultKindNames with the result, so
// the enumerators must run from 0 without gaps.
constexpr int kKinds = ipctest::kFaultKinds;

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0
// instead, as strtoul reports it: "abc" is 0, not the fallback.
unsigned envNumber(const char* name, unsigned fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

// The second field of statm counts resident pages, and the factor 4 takes pages of 4 KiB. An
// unreadable file gives 0. The result is printed, never asserted.
long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sums over all faults of one kind. The two vectors gain an entry only for a fault that saw a new
// open or a close, so they may be shorter than `faults`.
struct KindFigures {
    int faults = 0, broke = 0;
    std::uint64_t lost = 0, duplicated = 0, reordered = 0, corrupted = 0;
    std::vector<double> reconnectMs;  // onClose to the next onOpen
    std::vector<double> noticedMs;    // the fault to onClose
};

// Takes the nearest rank in a sorted copy. Of 4 values, p = 0.5 gives index 0.5 * 3 + 0.5 = 2, the
// upper of the middle two, and p = 1.0 gives 3.5, cut to 3, the largest.
double percentile(std::vector<double> v, double p)
{
    // Must come first: size() - 1 would wrap around on an empty vector. A kind that never broke a
    // connection is therefore printed as 0.0 ms.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The echo server, the proxy in front of it and the checking client, all on
// one loop but the proxy's thread.
class Series {
public:
    // Set up from the far end: the server listens first because the proxy needs its port, and the
    // client connects last because it needs the proxy's. The callbacks are in place before
    // Connect().
    Series(std::uint32_t seed, std::size_t maxSize)
        : server_(loop_), checker_(seed, maxSize), client_(loop_, clientOptions())
    {
        server_.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
            c.Send(type, data, length);
        };
        // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in
        // a constructor.
        EXPECT_EQ(server_.Listen(0), 0);
        proxy_.reset(new FaultProxy(server_.Port(), seed));
        // Starts the traffic again after a break. Otherwise fill() runs only on an echo, and a new
        // connection with nothing sent on it would get none.
        client_.onOpen = [this](IPC_Connection& c) {
            ++opens_;
            lastOpen_ = Clock::now();
            fill(c);
        };
        // The echo is recorded before fill() asks for room. From here on echoes drive the sending,
        // with no timer.
        client_.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            checker_.Echo(type, data, length);
            fill(c);
        };
        // Passes sending_, so a close that comes after End() has begun, such as the one from
        // client_.Stop(), is reported with false.
        client_.onClose = [this](IPC_Connection&, bool) {
            ++closes_;
            lastClose_ = Clock::now();
            checker_.Broken(sending_);
        };
        client_.EnableReconnect(10ms, 200ms);
        EXPECT_EQ(client_.Connect("127.0.0.1", proxy_->Port()), 0);
    }

    // Static because the initialiser list calls it before client_ exists.
    static IPC_Options clientOptions()
    {
        IPC_Options o;
        // A blackhole keeps the connection: the idle time-out notices it.
        o.idleTimeout = ipctest::UnderMemoryChecker() ? 6000ms : 1500ms;
        return o;
    }

    // Server and client callbacks run only while the loop is driven here, so between two calls the
    // test can read the checker and the counters without a lock.
    bool Run(const std::function<bool()>& until, std::chrono::milliseconds limit)
    {
        return loop_.RunUntil(until, limit);
    }
    // The clock ends the wait; the limit of d + 1s is just a backstop. For 200 ms the condition
    // holds at 200 ms and the limit lies at 1200 ms.
    void RunFor(std::chrono::milliseconds d)
    {
        const Clock::time_point end = Clock::now() + d;
        loop_.RunUntil([&] { return Clock::now() >= end; }, d + 1s);
    }

    // Stops sending, waits for the last echoes, and closes everything.
    void End()
    {
        // Must come before the wait: with sending_ still true each echo would send more, and
        // Awaited() might not reach 0.
        sending_ = false;
        Run([&] { return checker_.Awaited() == 0; }, 10s);
        // Whatever is still awaited after 10 s is counted as lost here, before the client is
        // stopped.
        checker_.Finish();
        client_.Stop();
        // The result is not checked here. The main test asserts afterwards that no connection is
        // left at the server or the proxy.
        Run([&] { return client_.Connection() == nullptr && server_.Connections() == 0 && proxy_->Open() == 0; },
            10s);
        server_.Stop();
        proxy_->Stop();
    }

    FaultProxy& Proxy() { return *proxy_; }
    SoakChecker& Checker() { return checker_; }
    IPC_Server& Server() { return server_; }
    int Opens() const { return opens_; }
    int Closes() const { return closes_; }
    Clock::time_point LastOpen() const { return lastOpen_; }
    Clock::time_point LastClose() const { return lastClose_; }

private:
    // Sends until the checker has no room or Send() refuses. Sent() follows a successful Send()
    // only, so a refused message is not counted and its number is tried again on the next open or
    // echo. Counting it too early would make it a loss.
    void fill(IPC_Connection& c)
    {
        while (sending_ && checker_.Room()) {
            checker_.Body(checker_.Next(), body_);
            if (c.Send(SoakChecker::TypeOf(checker_.Next()), body_.data(), body_.size()) != 0)
                return;
            checker_.Sent();
        }
    }

    // Declared first, so it is built before the server and the client that are given it, and
    // destroyed after them.
    Vsk_EventLoop loop_;
    IPC_Server server_;
    std::unique_ptr<FaultProxy> proxy_;
    SoakChecker checker_;
    IPC_Client client_;
    // Shared by all sends and overwritten in the next turn of fill(), so the code counts on Send()
    // having finished with the bytes when it returns.
    std::string body_;
    bool sending_ = true;
    int opens_ = 0, closes_ = 0;
    Clock::time_point lastOpen_{}, lastClose_{};
};

// The checker's own counting, on hand-made echo sequences of messages 0-5
// (-1: message 2 with one byte changed; -2: an echo of a number never sent).
struct CheckerCase {
    const char* scenario;
    std::vector<int> echoes;
    std::uint64_t echoed, lost, duplicated, reordered, corrupted;
};

TEST(FaultSeries, CheckerCountsEachKindOfDamage)
{
    // In each row echoed + lost is 6, the number sent: duplicates and corrupt echoes are counted
    // beside that sum. The changed message 2 is thus both corrupt and lost (5 + 1), while the
    // unknown number adds a corrupt one and no loss (6 + 0).
    const CheckerCase cases[] = {
        {"all in order", {0, 1, 2, 3, 4, 5}, 6, 0, 0, 0, 0},
        {"a gap is lost", {0, 1, 4, 5}, 4, 2, 0, 0, 0},
        {"the tail never came", {0, 1, 2}, 3, 3, 0, 0, 0},
        {"a late one is reordered, not lost", {0, 2, 1, 3, 4, 5}, 6, 0, 0, 1, 0},
        {"a repeat is a duplicate", {0, 1, 1, 2, 3, 4, 5}, 6, 0, 1, 0, 0},
        {"a repeat after a gap", {0, 3, 3, 4, 5}, 4, 2, 1, 0, 0},
        {"a changed byte is corrupt", {0, 1, -1, 3, 4, 5}, 5, 1, 0, 0, 1},
        {"a number never sent is corrupt", {0, -2, 1, 2, 3, 4, 5}, 6, 0, 0, 0, 1},
    };
    for (const CheckerCase& c : cases) {
        SoakChecker checker(7, 100000);
        std::string body;
        // Nothing is transmitted: this just marks 0 to 5 as sent, which makes 6 the first number
        // never sent.
        for (int i = 0; i < 6; ++i)
            checker.Sent();
        for (const int e : c.echoes) {
            const int n = e == -1 ? 2 : e == -2 ? 6 : e;
            checker.Body(static_cast<std::uint64_t>(n), body);
            if (e == -1) {
                if (body.empty())
                    body.push_back('x');  // a wrong length is damage too
                else
                    body[body.size() / 2] ^= 1;
            }
            checker.Echo(SoakChecker::TypeOf(static_cast<std::uint64_t>(n)), body.data(), body.size());
        }
        checker.Finish();
        const SoakChecker::Counts& got = checker.Get();
        EXPECT_EQ(got.echoed, c.echoed) << c.scenario;
        EXPECT_EQ(got.lost, c.lost) << c.scenario;
        EXPECT_EQ(got.duplicated, c.duplicated) << c.scenario;
        EXPECT_EQ(got.reordered, c.reordered) << c.scenario;
        EXPECT_EQ(got.corrupted, c.corrupted) << c.scenario;
        // Losses alone must not make the checker faulty, because a break may cause them: the gap
        // case has 2 lost and still expects false.
        EXPECT_EQ(checker.Faulty(), c.duplicated + c.reordered + c.corrupted > 0) << c.scenario;
    }
}

// A loss is within the promise only when the message was awaited when a
// connection ended.
TEST(FaultSeries, CheckerTellsLossesAtABreakFromOthers)
{
    SoakChecker checker(7, 1000);
    std::string body;
    const auto echo = [&](std::uint64_t n) {
        checker.Body(n, body);
        checker.Echo(SoakChecker::TypeOf(n), body.data(), body.size());
    };
    for (int i = 0; i < 4; ++i)
        checker.Sent();
    echo(0);
    checker.Broken(true);  // 1-3 awaited: they may be lost
    for (int i = 0; i < 4; ++i)
        checker.Sent();
    echo(3);  // 1 and 2 lost at the break
    echo(6);  // 4 and 5 lost with no break
    checker.Finish();  // 7 never came
    EXPECT_EQ(checker.Get().lost, 5u);
    EXPECT_EQ(checker.Allowance(), 3u);
    // Not simply 5 lost - 3 allowed = 2. Message 3 was awaited at the break but came back, and its
    // unused allowance must not excuse another loss, so 4, 5 and 7 all count.
    EXPECT_EQ(checker.BeyondPromise(), 3u);
    EXPECT_EQ(checker.Get().reconnects, 1u);
}

// The bodies carry their number and a CRC-32 of the rest, and their sizes
// cover empty to the largest.
TEST(FaultSeries, CheckerBodiesCarryNumberAndChecksum)
{
    SoakChecker checker(3, 1 << 20);
    std::string body;
    bool empty = false, largest = false;
    // Enough numbers are needed for both an empty and a largest body to turn up; the run under a
    // memory checker makes do with fewer.
    const std::uint64_t count = ipctest::UnderMemoryChecker() ? 1000 : 5000;
    for (std::uint64_t n = 0; n < count; ++n) {
        checker.Body(n, body);
        empty |= body.empty();
        largest |= body.size() == (1u << 20);
        // Shorter bodies have no room for the 8-byte number and the 4-byte checksum.
        if (body.size() >= 12) {
            std::uint64_t number = 0;
            std::uint32_t crc = 0;
            // Lowest byte first in the body, so it is read from the top down: bytes 1, 2, 0, ...
            // give 2 * 256 + 1 = 513. The cast keeps a byte above 127 from being sign-extended
            // over the higher bits.
            for (int i = 7; i >= 0; --i)
                number = number << 8 | static_cast<unsigned char>(body[i]);
            for (int i = 11; i >= 8; --i)
                crc = crc << 8 | static_cast<unsigned char>(body[i]);
            ASSERT_EQ(number, n);
            ASSERT_EQ(crc, SoakChecker::crc32(body.data() + 12, body.size() - 12));
        }
    }
    EXPECT_TRUE(empty);
    EXPECT_TRUE(largest);
    // Ties crc32 to the common CRC-32; the loop above could also pass with a different polynomial
    // used on both sides.
    EXPECT_EQ(SoakChecker::crc32("123456789", 9), 0xcbf43926u);  // the check value
}

TEST(FaultSeries, EveryKindOfFaultLosesOnlyWhatThePromiseAllows)
{
    const bool slow = ipctest::UnderMemoryChecker();
    const std::uint32_t seed = envNumber("IPC_FAULT_SEED", std::random_device{}());
    const unsigned perKind = envNumber("IPC_FAULTS_PER_KIND", slow ? 1 : 2);
    // IPC_FAULT_SERIES_NOISY=1 (scripts/fiu.sh): connections also break by
    // themselves, so a fault may find none to break; the counts must hold
    // all the same.
    const bool noisy = envNumber("IPC_FAULT_SERIES_NOISY", 0) != 0;
    std::printf("fault series: seed=%u, %u faults of each of %d kinds (IPC_FAULT_SEED=%u repeats it)\n", seed,
                perKind, static_cast<int>(kKinds), seed);
    std::mt19937 random(seed);
    // Each kind appears exactly perKind times; only the order is random, and it follows from the
    // seed.
    std::vector<Kind> order;
    for (unsigned i = 0; i < perKind; ++i)
        for (int k = 0; k < kKinds; ++k)
            order.push_back(static_cast<Kind>(k));
    std::shuffle(order.begin(), order.end(), random);

    // Taken before Series exists and compared after its scope has ended, so its own descriptors
    // must all be gone by then.
    const int descriptorsBefore = ipctest::OpenDescriptorCount();
    std::map<int, KindFigures> figures;
    long rssWarm = 0, rssAfter = 0;
    std::size_t heapWarm = 0, heapAfter = 0;
    SoakChecker::Counts total;
    std::uint64_t allowance = 0, beyond = 0;
    {
        Series s(seed, slow ? 64 * 1024 : 1 << 20);
        // The warm memory figures wait for 20 echoes, so that they include what the first traffic
        // allocates.
        ASSERT_TRUE(s.Run([&] { return s.Checker().Get().echoed >= 20; }, 20s)) << "no traffic before the faults";
        rssWarm = residentKiB();
        heapWarm = mallinfo2().uordblks;
        int n = 0;
        for (Kind k : order) {
            ++n;
            s.RunFor(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(random)));
            // A copy, because the counts move on during the fault and the differences below need
            // the old values.
            const SoakChecker::Counts before = s.Checker().Get();
            const int opens = s.Opens(), closes = s.Closes();
            const Clock::time_point injected = Clock::now();
            ipctest::InjectFault(s.Proxy(), k, random);
            // The wait for a new open may run out without failing here: the traffic check and the
            // check on `broke` below decide. Other kinds get 200 to 500 ms to act on the running
            // traffic.
            if (ipctest::BreaksConnection(k)) {
                s.Run([&] { return s.Opens() > opens; }, 30s);
            } else {
                s.RunFor(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 500)(random)));
            }
            s.Proxy().Clear();
            // Read after Clear(), so the five further echoes must arrive once the proxy has been
            // told to drop the fault.
            const std::uint64_t echoed = s.Checker().Get().echoed;
            ASSERT_TRUE(s.Run([&] { return s.Checker().Get().echoed >= echoed + 5; }, 30s))
                << "no traffic after fault " << n << " (" << kFaultKindNames[k] << "), seed " << seed;
            const SoakChecker::Counts after = s.Checker().Get();
            KindFigures& f = figures[k];
            ++f.faults;
            const bool broke = s.Closes() > closes;
            f.broke += broke ? 1 : 0;
            f.lost += after.lost - before.lost;
            f.duplicated += after.duplicated - before.duplicated;
            f.reordered += after.reordered - before.reordered;
            f.corrupted += after.corrupted - before.corrupted;
            // Uses the last open and the last close. If a connection closes at 100 and 150 ms and
            // opens at 160 ms, 10 ms is recorded, and the time to notice below runs to 150 ms as
            // well.
            if (s.Opens() > opens)
                f.reconnectMs.push_back(ms(s.LastOpen() - s.LastClose()));
            if (broke)
                f.noticedMs.push_back(ms(s.LastClose() - injected));
            // This count covers the whole series, so the first fault named in a failure is the one
            // to look at; later ones repeat it.
            EXPECT_EQ(s.Checker().BeyondPromise(), 0u)
                << "fault " << n << " (" << kFaultKindNames[k] << ") lost messages not awaited at a break, seed " << seed;
            if (ipctest::BreaksConnection(k) && !noisy) {
                EXPECT_TRUE(broke) << "fault " << n << " (" << kFaultKindNames[k] << ") went unnoticed, seed " << seed;
            }
        }
        s.End();
        total = s.Checker().Get();
        allowance = s.Checker().Allowance();
        beyond = s.Checker().BeyondPromise();
        EXPECT_EQ(s.Server().Connections(), 0u);
        EXPECT_EQ(s.Proxy().Open(), 0u);
    }
    rssAfter = residentKiB();
    heapAfter = mallinfo2().uordblks;
    const int descriptorsAfter = ipctest::OpenDescriptorCount();

    std::printf("%-18s %6s %5s %6s %4s %5s %4s %10s %10s %10s\n", "fault", "faults", "broke", "lost", "dup",
                "reord", "corr", "noticed", "rc median", "rc worst");
    std::vector<double> all;
    // The map is sorted by kind, so the table has the same row order whatever the shuffle did.
    for (const auto& [k, f] : figures) {
        std::printf("%-18s %6d %5d %6llu %4llu %5llu %4llu %8.1fms %8.1fms %8.1fms\n", kFaultKindNames[k], f.faults,
                    f.broke,
                    static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.duplicated),
                    static_cast<unsigned long long>(f.reordered), static_cast<unsigned long long>(f.corrupted),
                    percentile(f.noticedMs, 0.5), percentile(f.reconnectMs, 0.5), percentile(f.reconnectMs, 1.0));
        all.insert(all.end(), f.reconnectMs.begin(), f.reconnectMs.end());
    }
    std::printf("lost within the promise: %llu of at most %llu awaited at the breaks\n",
                static_cast<unsigned long long>(total.lost),
                static_cast<unsigned long long>(allowance));
    std::printf("sent=%llu echoed=%llu lost=%llu duplicated=%llu reordered=%llu corrupted=%llu reconnects=%llu\n",
                static_cast<unsigned long long>(total.sent), static_cast<unsigned long long>(total.echoed),
                static_cast<unsigned long long>(total.lost), static_cast<unsigned long long>(total.duplicated),
                static_cast<unsigned long long>(total.reordered), static_cast<unsigned long long>(total.corrupted),
                static_cast<unsigned long long>(total.reconnects));
    std::printf("reconnect after a break: median %.1f ms, worst %.1f ms over %zu\n", percentile(all, 0.5),
                percentile(all, 1.0), all.size());
    std::printf("descriptors before %d, after %d; resident %ld KiB warm, %ld KiB after; heap in use %zu warm, "
                "%zu after\n",
                descriptorsBefore, descriptorsAfter, rssWarm, rssAfter, heapWarm, heapAfter);

    EXPECT_EQ(total.duplicated, 0u);
    EXPECT_EQ(total.reordered, 0u);
    EXPECT_EQ(total.corrupted, 0u);
    EXPECT_LE(total.lost, allowance);
    EXPECT_EQ(beyond, 0u);
    // After Finish() each message sent must be settled as either echoed or lost; a difference
    // means the checker's own books do not balance.
    EXPECT_EQ(total.sent, total.echoed + total.lost);
    EXPECT_EQ(descriptorsAfter, descriptorsBefore);
}

}  // namespace
