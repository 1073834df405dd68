// A registration the reactor refuses reaches the application through
// Error(), after the Select() that asked for it, and nothing stays open once
// the application closes.
#include "IPC/IPC_Errors.h"
#include "support/AceSupport.h"
#include "support/TestSupport.h"
#include "support/Wire.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using ipctest::AceProbe;
using ipctest::AceQProbe;
using ipctest::FailedCallRecord;
using ipctest::IsOpen;
using ipctest::kFailedCallFormat;
using ipctest::LogCapture;
using ipctest::Pump;
using ipctest::ReactorCall;
using ipctest::RecordingReactorImpl;
using ipctest::TcpPair;

// The recording implementation logs every call made through the ACE_Reactor front and can be told
// to refuse one, so the tests can check which calls the binding makes and in what order.
class AceRefusalTest : public ::testing::Test {
protected:
    AceRefusalTest() : reactor(&impl) {}

    // Declared before `reactor`, which keeps a pointer to it: members are destroyed in reverse
    // order, so the implementation outlasts the front.
    RecordingReactorImpl impl;
    ACE_Reactor reactor;
};

struct RefusalCase {
    const char* scenario;
    unsigned short conditions;
    bool connected;  // socket delivered through ConnectionEstablished()
    int error;
    // The mask the refused Register call is expected to carry for these conditions.
    ACE_Reactor_Mask refusedMask;
};

// Both INOUT rows expect the same mask, so the way the socket was delivered must not change what
// is registered. Each row has its own errno, so a fixed error code could not pass.
const RefusalCase kRefusalCases[] = {
    {"input", Vsk_Listener::IN, false, EMFILE, 1},
    {"write readiness", Vsk_Listener::OUT, false, ENOMEM, 18},
    {"both, socket of its own connector", Vsk_Listener::INOUT, true, EINVAL, 3},
    {"both, socket from elsewhere", Vsk_Listener::INOUT, false, EBADF, 3},
};

TEST_F(AceRefusalTest, RefusedRegistrationReachesErrorAfterSelectAndTheCloseLeavesNothingOpen)
{
    for (const RefusalCase& c : kRefusalCases) {
        SCOPED_TRACE(c.scenario);
        TcpPair pair;
        AceProbe probe(&reactor);
        const int fd = pair.releaseA();
        ASSERT_TRUE(ipctest::Attach(probe, fd, c.connected));
        // The application closes from inside Error(), the earliest point at which it learns of the
        // failure; the object has to cope with being closed during its own callback.
        probe.onError = [&] { probe.CloseConnection(); };
        // Forgets the calls made while attaching, so that the list compared below starts with
        // Select().
        impl.calls.clear();
        impl.Refuse(ReactorCall::Register, -1, c.error);

        LogCapture log(3);
        probe.Select(static_cast<SOCKET>(fd), c.conditions);
        // Select() must return before the application hears of the failure; otherwise Error()
        // would run while its caller is still in the middle of the call.
        EXPECT_TRUE(probe.errors.empty()) << "reported from inside Select()";
        // The order matters: the previous registration is cleared, the new one is refused, and
        // only then is the notification posted that will carry the report to a later round.
        EXPECT_EQ(impl.calls, (std::vector<ReactorCall>{
                                  {ReactorCall::Remove, fd, ACE_Event_Handler::ALL_EVENTS_MASK, nullptr},
                                  {ReactorCall::Register, fd, c.refusedMask, &probe},
                                  {ReactorCall::Notify, ACE_INVALID_HANDLE, ACE_Event_Handler::EXCEPT_MASK, &probe}}))
            << ipctest::Describe(impl.calls);

        Pump(reactor);
        // The application sees the errno shifted by IPC_ERR_OS_BASE, so for EMFILE it gets
        // IPC_ERR_OS_BASE + EMFILE.
        EXPECT_EQ(probe.errors,
                  (std::vector<unsigned long>{IPC_ERR_OS_BASE + static_cast<unsigned long>(c.error)}));
        // The refused reactor call is logged first, with its result and errno, and the report to
        // the application second.
        ASSERT_GE(log.records().size(), 2u);
        EXPECT_EQ(log.texts()[0], FailedCallRecord(-1, c.error));
        EXPECT_EQ(log.records()[1].function, "IPC_AceInterface::Error");
        EXPECT_TRUE(probe.IsConnectionClosed());
        EXPECT_FALSE(IsOpen(fd));
        Pump(reactor, 1);
        EXPECT_EQ(probe.errors.size(), 1u) << "the report comes once";
    }
}

// A close made before the notification is delivered purges it. No Error() may follow for a
// connection the application has already given up, and the purge is the last call the reactor
// sees.
TEST_F(AceRefusalTest, ReportIsWithdrawnByACloseBeforeItArrives)
{
    TcpPair pair;
    AceProbe probe(&reactor);
    const int fd = pair.releaseA();
    ASSERT_TRUE(ipctest::Attach(probe, fd, false));
    impl.Refuse(ReactorCall::Register, -1, EMFILE);
    probe.Select(static_cast<SOCKET>(fd), Vsk_Listener::IN);
    probe.CloseConnection();
    Pump(reactor);
    EXPECT_TRUE(probe.errors.empty());
    ASSERT_FALSE(impl.calls.empty());
    EXPECT_EQ(impl.calls.back().kind, ReactorCall::Purge);
}

// Several refusals before the report arrives are one failure of the
// connection: one report, with the errno of the first.
TEST_F(AceRefusalTest, RefusalsBeforeTheReportArrivesAreReportedOnce)
{
    TcpPair pair;
    AceProbe probe(&reactor);
    const int fd = pair.releaseA();
    ASSERT_TRUE(ipctest::Attach(probe, fd, false));
    LogCapture log(3);
    impl.Refuse(ReactorCall::Register, -1, EMFILE);
    probe.Select(static_cast<SOCKET>(fd), Vsk_Listener::IN);
    // A second refusal with a different errno, made before any round has run, tells whether the
    // first error is kept or overwritten.
    impl.Refuse(ReactorCall::Register, -1, ENOMEM);
    probe.Select(static_cast<SOCKET>(fd), Vsk_Listener::INOUT);
    int notifications = 0;
    for (const ReactorCall& call : impl.calls)
        notifications += call.kind == ReactorCall::Notify ? 1 : 0;
    EXPECT_EQ(notifications, 1) << ipctest::Describe(impl.calls);
    Pump(reactor);
    EXPECT_EQ(probe.errors, (std::vector<unsigned long>{IPC_ERR_OS_BASE + EMFILE}));
    // Although only the first refusal is reported, both are logged, so the second one is not lost.
    EXPECT_EQ(log.count(FailedCallRecord(-1, EMFILE)), 1);
    EXPECT_EQ(log.count(FailedCallRecord(-1, ENOMEM)), 1);
    probe.CloseConnection();
}

// When the notification is refused as well, no way is left to reach Error(). The failure then
// shows in the log only, and the object stays usable.
TEST_F(AceRefusalTest, RefusedReportStaysInTheLogAndTheObjectGoesOn)
{
    TcpPair pair;
    AceProbe probe(&reactor);
    const int fd = pair.releaseA();
    ASSERT_TRUE(ipctest::Attach(probe, fd, false));
    LogCapture log(3);
    impl.Refuse(ReactorCall::Register, -1, EMFILE);
    impl.Refuse(ReactorCall::Notify, -1, EAGAIN);
    probe.Select(static_cast<SOCKET>(fd), Vsk_Listener::IN);
    Pump(reactor);
    EXPECT_TRUE(probe.errors.empty());
    // The comparison is exact: the refused registration is the only record, the refused
    // notification adds none.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{FailedCallRecord(-1, EMFILE)}));

    // Input registered again works as before.
    ASSERT_EQ(probe.ReceiveHeader(), 0);
    const std::string message = ipctest::Frame(5, "hi");
    ASSERT_TRUE(ipctest::WriteAll(pair.b(), message.data(), message.size()));
    for (int round = 0; round < 100 && probe.received.empty(); ++round)
        Pump(reactor, 1);
    ASSERT_EQ(probe.received.size(), 1u);
    EXPECT_EQ(probe.received[0].body, "hi");
    EXPECT_TRUE(probe.errors.empty());
    probe.CloseConnection();
}

// A queued transmission whose message waits for write readiness the reactor
// refused: the close made from Error() cannot wait behind that message.
TEST_F(AceRefusalTest, QueuedCloseAfterARefusedRegistrationIsMadeAtOnce)
{
    TcpPair pair;
    AceQProbe probe(&reactor);
    const int fd = pair.releaseA();
    ASSERT_TRUE(ipctest::Attach(probe, fd, false));
    probe.onError = [&] { probe.CloseConnection(); };
    impl.Refuse(ReactorCall::Register, -1, ENOMEM);
    auto* body = new Vsk_oBuffer;
    *body << "never sent";
    // Answers 0 although the registration is refused; the failure arrives later through Error().
    ASSERT_EQ(probe.TransmitMessage(3, body), 0);
    auto* queued = new Vsk_oBuffer;
    *queued << "behind it";
    // Waits in the queue behind the first message and is the one request expected to remain after
    // the close.
    ASSERT_EQ(probe.TransmitMessage(4, queued), 0);

    Pump(reactor);
    EXPECT_EQ(probe.errors, (std::vector<unsigned long>{IPC_ERR_OS_BASE + ENOMEM}));
    // A close normally waits its turn behind a message in flight. That message can never finish
    // without write readiness, so waiting here would leave the connection open for good.
    EXPECT_TRUE(probe.IsConnectionClosed());
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_EQ(probe.QueuedRequests(), 1u) << "the message behind waits for the next attach";

    // The next connection is served as usual: the queued message starts.
    TcpPair next;
    const int fd2 = next.releaseA();
    // Nothing may close this connection but the explicit call below, so the handler that closes on
    // error is taken away.
    probe.onError = nullptr;
    ASSERT_TRUE(ipctest::Attach(probe, fd2, false));
    probe.CloseConnection();
    EXPECT_FALSE(probe.IsConnectionClosed()) << "a close behind a message in flight is queued again";
    for (int round = 0; round < 100 && !probe.IsConnectionClosed(); ++round)
        Pump(reactor, 1);
    EXPECT_TRUE(probe.IsConnectionClosed());
    // 12 bytes precede the body, and "behind it" has 9 characters, so 21 bytes are expected. They
    // can still be read after the close because they were sent before it.
    std::string got(12 + 9, '\0');
    ASSERT_TRUE(ipctest::ReadAll(next.b(), &got[0], got.size()));
    EXPECT_EQ(got.substr(12), "behind it");
    EXPECT_EQ(probe.errors.size(), 1u);
}

// ---------------------------------------------------------------------------
// A select reactor holds handles below 1,024 only: a connection numbered
// above that is refused, and must not hang or leak.

template <class Probe>
class AceSelectLimitTest : public ::testing::Test {};

// The tests of this suite run once for each probe type in the list.
TYPED_TEST_SUITE(AceSelectLimitTest, ipctest::AceProbes, ipctest::AceProbeName);

TYPED_TEST(AceSelectLimitTest, ConnectionAboveTheLimitReachesErrorAndNothingStaysOpen)
{
    // Leaves room above 1,024 for the filler's last socket, the pair and the descriptors already
    // open.
    constexpr rlim_t kWanted = 1200;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit is raised, and only if needed; the values read here are put back at the
    // end of the test.
    if (limit.rlim_cur < kWanted) {
        if (limit.rlim_max < kWanted)
            GTEST_SKIP() << "the descriptor limit cannot be raised to " << kWanted;
        rlimit raised = limit;
        raised.rlim_cur = kWanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }

    ACE_Select_Reactor selectImpl;
    ACE_Reactor reactor(&selectImpl);
    // Taken after the reactor has been opened, so its own descriptors are on both sides of the
    // final comparison.
    const int before = ipctest::OpenDescriptorCount();

    // Sockets until the next one is numbered above the select limit.
    std::vector<int> filler;
    // New descriptors take the lowest free number, so holding every socket open pushes the numbers
    // up. Once 1,024 is reached, no lower number is free for the pair.
    for (;;) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0) << "socket: errno " << errno;
        filler.push_back(s);
        if (s >= 1024)
            break;
        ASSERT_LT(filler.size(), static_cast<size_t>(kWanted));
    }
    {
        TcpPair pair;
        ASSERT_GT(pair.a(), 1024);
        TypeParam probe(&reactor);
        const int fd = pair.releaseA();
        ASSERT_EQ(probe.SetSock(static_cast<int>(fd)), 0);
        probe.onError = [&] { probe.CloseConnection(); };
        LogCapture log(3);
        // Answers 0 even though the select reactor refuses the handle, as a refusal is reported
        // through Error() only.
        ASSERT_EQ(probe.ReceiveHeader(), 0);
        ASSERT_EQ(log.records().size(), 1u);
        int result = 0;
        int error = 0;
        // The errno is chosen by the select reactor, so the test reads it from the log record and
        // expects the same one in Error().
        ASSERT_EQ(std::sscanf(log.records()[0].text.c_str(), kFailedCallFormat, &result, &error), 2)
            << log.records()[0].text;

        for (int round = 0; round < 100 && probe.errors.empty(); ++round)
            Pump(reactor, 1);
        EXPECT_EQ(probe.errors, (std::vector<unsigned long>{IPC_ERR_OS_BASE + static_cast<unsigned long>(error)}));
        EXPECT_TRUE(probe.IsConnectionClosed());
        EXPECT_FALSE(IsOpen(fd));
    }
    // By now the block has ended and destroyed the probe and the pair, so after the filler is
    // closed a higher count can only mean a leaked descriptor.
    for (int s : filler)
        ::close(s);
    EXPECT_EQ(ipctest::OpenDescriptorCount(), before);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---------------------------------------------------------------------------
// The report travels as a notification with EXCEPT_MASK: every reactor the
// binding runs on must hand it to handle_exception(), once, and withdraw it
// on a purge.

class ExceptionCounter : public ACE_Event_Handler {
public:
    int handle_exception(ACE_HANDLE) override
    {
        ++exceptions;
        // Anything but -1 keeps ACE from following up with handle_close.
        return 0;
    }
    int exceptions = 0;
};

class AceRefusalReportTest : public ::testing::TestWithParam<ipctest::ReactorKind> {};

TEST_P(AceRefusalReportTest, ReactorDeliversAndPurgesTheReportsNotification)
{
    // The unique_ptr keeps ownership and is declared before the reactor that points to it, so it
    // is destroyed after it.
    std::unique_ptr<ACE_Reactor_Impl> kindImpl = GetParam().make();
    ACE_Reactor reactor(kindImpl.get());
    ExceptionCounter delivered;
    ASSERT_EQ(reactor.notify(&delivered, ACE_Event_Handler::EXCEPT_MASK), 0);
    for (int round = 0; round < 100 && delivered.exceptions == 0; ++round)
        Pump(reactor, 1);
    // Further rounds after the first delivery would reveal a notification handed out twice.
    Pump(reactor, 2);
    EXPECT_EQ(delivered.exceptions, 1);

    ExceptionCounter withdrawn;
    ASSERT_EQ(reactor.notify(&withdrawn, ACE_Event_Handler::EXCEPT_MASK), 0);
    // The answer counts the notifications dropped, so 1 shows that the entry was still pending and
    // is now gone.
    EXPECT_EQ(reactor.purge_pending_notifications(&withdrawn, ACE_Event_Handler::ALL_EVENTS_MASK), 1);
    Pump(reactor, 3);
    EXPECT_EQ(withdrawn.exceptions, 0);
}

// Runs the test once for each reactor kind the support code lists.
INSTANTIATE_TEST_SUITE_P(Reactors, AceRefusalReportTest, ::testing::ValuesIn(ipctest::ReactorKinds()),
                         ipctest::ReactorKindName);

}  // namespace
