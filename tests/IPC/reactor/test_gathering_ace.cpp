// Under ACE's own reactors (select and /dev/poll) nothing may read ahead:
// bytes taken from the kernel are hidden from the reactor's readiness. A
// transmission there reads exactly what it asks for, and the gathering loop
// its thread may also run moves none of its bytes.
#include "IPC/IPC_AceInterface.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "support/AceBodyReader.h"
#include "support/HardSupport.h"
#include "support/TestSupport.h"

#include <ace/Reactor.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

using namespace ipctest;

namespace {

// Asks for the next header from inside each delivery, so one ReceiveHeader() from the test keeps
// the reading going through the whole stream.
class Receiver : public AceBodyReader {
public:
    explicit Receiver(ACE_Reactor* reactor) : AceBodyReader(reactor) {}

    std::vector<std::string> bodies;
    // Bytes still in the kernel's receive queue when the first body arrives; -1 means that no body
    // came or the ioctl failed.
    int unreadAtFirst = -1;

protected:
    void MessageReceived(int, char* data, unsigned long length) override
    {
        bodies.emplace_back(data, length);
        // Measured before ReceiveHeader() below asks for the second message, so only the first has
        // been requested so far.
        if (bodies.size() == 1)
            ::ioctl(static_cast<int>(GetSocket()), FIONREAD, &unreadAtFirst);
        ReceiveHeader();
    }
};

}  // namespace

// Each instance has the same signature, returning the base type, so its address fits the make
// pointer in the table of cases.
template <class Impl>
std::unique_ptr<ACE_Reactor_Impl> Make()
{
    return std::make_unique<Impl>();
}

TEST(GatheringAce, AceReactorTransmissionReadsOnlyWhatItAsksFor)
{
    const struct {
        const char* scenario;
        // A function and not a ready object, so that the implementation is built on the case's own
        // thread.
        std::unique_ptr<ACE_Reactor_Impl> (*make)();
        bool loopInThread;
    } cases[] = {
        {"select reactor, no event loop in the thread", Make<ACE_Select_Reactor>, false},
        {"select reactor, a gathering event loop in the thread", Make<ACE_Select_Reactor>, true},
        {"dev_poll reactor, no event loop in the thread", Make<ACE_Dev_Poll_Reactor>, false},
        {"dev_poll reactor, a gathering event loop in the thread", Make<ACE_Dev_Poll_Reactor>, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::string stream;
        for (std::uint32_t i = 0; i < 3; ++i)
            stream += Frame(static_cast<int>(i), NumberedBody(i, 40));
        // The second and third frames must still be unread at the first delivery: taking even one
        // byte ahead would leave rest - 1.
        const int rest = static_cast<int>(2 * Frame(0, NumberedBody(0, 40)).size());
        std::vector<std::string> bodies;
        int unreadAtFirst = -1;
        // An ASSERT inside the lambda leaves only the lambda, so these starting values (no bodies,
        // errors at -1) make the checks after the join fail.
        int errors = -1;
        std::uint64_t movedByLoop = 0;
        // A thread of its own, so that no loop of another test is in it.
        std::thread([&] {
            // Declared first, so it exists before the reactor and the receiver are built and is
            // destroyed after them.
            std::unique_ptr<Vsk_EventLoop> loop;
            if (c.loopInThread)
                loop = std::make_unique<Vsk_EventLoop>();
            // The reactor gets a plain pointer and does not delete it, so impl has to be declared
            // before the reactor to outlive it.
            std::unique_ptr<ACE_Reactor_Impl> impl = c.make();
            ACE_Reactor reactor(impl.get());
            TcpPair pair;
            ASSERT_NO_FATAL_FAILURE(WriteBacklog(pair, stream));
            Receiver r(&reactor);
            ASSERT_EQ(0, r.SetSock(static_cast<SOCKET>(pair.releaseA())));
            ASSERT_EQ(0, r.ReceiveHeader());
            RunReactorUntil(reactor, [&] { return r.bodies.size() >= 3 || r.errors != 0; });
            // Copied out before CloseConnection(), so the results show the state before the close
            // and outlive r.
            bodies = r.bodies;
            unreadAtFirst = r.unreadAtFirst;
            errors = r.errors;
            r.CloseConnection();
            if (loop) {
                // Read while the loop still exists; without a loop movedByLoop stays 0.
                const Vsk_EventLoopProbe::DeviceStatistics& stats = Vsk_EventLoopProbe::DeviceStats(*loop);
                movedByLoop = stats.copiedIn + stats.directIn + stats.copiedOut + stats.directOut;
            }
        }).join();
        ASSERT_EQ(3u, bodies.size());
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_TRUE(NumberedBodyIntact(bodies[i].data(), bodies[i].size(), i)) << i;
        EXPECT_EQ(rest, unreadAtFirst);
        EXPECT_EQ(0, errors);
        EXPECT_EQ(0u, movedByLoop);
    }
}
