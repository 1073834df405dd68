// IPC_AceInterface: how Select() becomes reactor calls, how the reactor's
// callbacks come back as events, the error descriptions, and what closing
// and destroying leave in the reactor.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "framework/Vsk_SocketPlatform.h"
#include "support/AceSupport.h"
#include "support/TestSupport.h"


#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using ipctest::AceProbe;
using ipctest::Describe;
using ipctest::LogCapture;
using ipctest::ReactorCall;
using ipctest::RecordingReactorImpl;
using ipctest::FailedCallRecord;
using ipctest::Pump;
using ipctest::TcpPair;

namespace {

constexpr ACE_Reactor_Mask kAll = ACE_Event_Handler::ALL_EVENTS_MASK;

class AceInterfaceTest : public ::testing::Test {
protected:
    AceInterfaceTest() : reactor(&impl) {}

    ACE_Event_Handler* handlerOf(AceProbe& p) { return static_cast<ACE_Event_Handler*>(&p); }

    RecordingReactorImpl impl;
    ACE_Reactor reactor;
};

// ---------------------------------------------------------------------------
// Select(): one removal, then registration and/or notification, one record.

struct SelectCase {
    const char* scenario;
    unsigned short conditions;
    bool connected;  // socket delivered through ConnectionEstablished()
    // Refusal armed before the call: kind, result, errno; result 0 = none.
    ReactorCall::Kind refuse;
    int refuseResult;
    int refuseErrno;
    // Expected calls after the removal, as kind and mask.
    std::vector<std::pair<ReactorCall::Kind, ACE_Reactor_Mask>> after;
    std::vector<std::string> records;
};

const SelectCase kSelectCases[] = {
    {"nothing", 0, false, ReactorCall::Remove, 0, 0, {}, {"Select 0.\n"}},
    {"input", 1, false, ReactorCall::Remove, 0, 0, {{ReactorCall::Register, 1}}, {"Select IN.\n"}},
    {"output, own connector", 2, true, ReactorCall::Remove, 0, 0, {{ReactorCall::Notify, 2}}, {"Select OUT\n"}},
    {"output, other socket", 2, false, ReactorCall::Remove, 0, 0, {{ReactorCall::Register, 18}},
     {"Select OUT | CONNECT.\n"}},
    {"both, own connector", 3, true, ReactorCall::Remove, 0, 0,
     {{ReactorCall::Register, 3}, {ReactorCall::Notify, 2}}, {"Select INOUT.\n"}},
    {"both, other socket", 3, false, ReactorCall::Remove, 0, 0,
     {{ReactorCall::Register, 3}, {ReactorCall::Notify, 2}}, {"Select INOUT.\n"}},
    {"no such condition", 5, false, ReactorCall::Remove, 0, 0, {}, {}},
    {"removal refused, nothing", 0, false, ReactorCall::Remove, -1, ENOENT, {},
     {"Select 0.\n", FailedCallRecord(-1, ENOENT)}},
    {"removal refused, no such condition", 5, false, ReactorCall::Remove, -1, ENOENT, {},
     {FailedCallRecord(-1, ENOENT)}},
    {"removal refused, registration accepted", 1, false, ReactorCall::Remove, -1, ENOENT,
     {{ReactorCall::Register, 1}}, {"Select IN.\n"}},
    // A refused registration is reported later through a notification of
    // its own (EXCEPT_MASK), never through the write notification.
    {"registration refused, input", 1, false, ReactorCall::Register, -1, EBADF,
     {{ReactorCall::Register, 1}, {ReactorCall::Notify, 4}}, {"Select IN.\n", FailedCallRecord(-1, EBADF)}},
    {"registration refused, output", 2, false, ReactorCall::Register, -3, EINVAL,
     {{ReactorCall::Register, 18}, {ReactorCall::Notify, 4}},
     {"Select OUT | CONNECT.\n", FailedCallRecord(-3, EINVAL)}},
    {"registration refused, both: a refusal report, no write notification", 3, true, ReactorCall::Register, -2,
     EINVAL, {{ReactorCall::Register, 3}, {ReactorCall::Notify, 4}}, {"Select INOUT.\n", FailedCallRecord(-2, EINVAL)}},
    {"notification refused", 2, true, ReactorCall::Notify, -1, EAGAIN, {{ReactorCall::Notify, 2}},
     {"Select OUT\n", FailedCallRecord(-1, EAGAIN)}},
};

TEST_F(AceInterfaceTest, SelectMapsEachConditionSetToReactorCalls)
{
    for (const SelectCase& c : kSelectCases) {
        SCOPED_TRACE(c.scenario);
        TcpPair pair;
        AceProbe probe(&reactor);
        const int fd = pair.releaseA();
        ASSERT_TRUE(ipctest::Attach(probe, fd, c.connected));
        // Registered first, so that the removal has something to remove.
        probe.Select(static_cast<SOCKET>(fd), Vsk_Listener::IN);
        impl.calls.clear();
        if (c.refuseResult != 0)
            impl.Refuse(c.refuse, c.refuseResult, c.refuseErrno);

        LogCapture log;
        probe.Select(static_cast<SOCKET>(fd), c.conditions);

        std::vector<ReactorCall> expected = {{ReactorCall::Remove, fd, kAll, nullptr}};
        for (const auto& [kind, mask] : c.after)
            expected.push_back({kind, kind == ReactorCall::Notify ? ACE_INVALID_HANDLE : fd, mask,
                                handlerOf(probe)});
        EXPECT_EQ(impl.calls, expected) << Describe(impl.calls);
        EXPECT_EQ(log.texts(), c.records);
        for (const Vsk_LogRecord& r : log.records()) {
            EXPECT_EQ(r.function, "IPC_AceInterface::Select");
            EXPECT_EQ(r.file, "IPC/IPC_AceInterface.cpp");
            EXPECT_EQ(r.severity, r.text.rfind("Select: Error", 0) == 0 ? 3 : 7) << r.text;
        }
        EXPECT_TRUE(probe.errors.empty()) << "a refused reactor call is only logged";

        impl.calls.clear();
        probe.CloseConnection();
        Pump(reactor, 1);
    }
}

TEST_F(AceInterfaceTest, UnwantedSelectRecordsCostNothingElse)
{
    TcpPair pair;
    AceProbe probe(&reactor);
    const int fd = pair.releaseA();
    ASSERT_EQ(probe.SetSock(static_cast<SOCKET>(fd)), 0);
    impl.Refuse(ReactorCall::Register, -1, EBADF);
    LogCapture log(2);
    probe.Select(static_cast<SOCKET>(fd), Vsk_Listener::IN);
    EXPECT_TRUE(log.records().empty());
    // Removal, the refused registration and its report.
    EXPECT_EQ(impl.calls.size(), 3u);
    probe.CloseConnection();
}

// ---------------------------------------------------------------------------
// The reactor's callbacks come back as NetEvent() on the object's own socket.

struct ForwardCase {
    const char* scenario;
    bool output;
    bool withSocket;
    bool foreignHandle;  // else ACE_INVALID_HANDLE, as a notification brings
    int netEventResult;
};

const ForwardCase kForwardCases[] = {
    {"input, invalid handle", false, true, false, 0},
    {"input, foreign handle", false, true, true, -1},
    {"output, invalid handle", true, true, false, -1},
    {"output, foreign handle", true, true, true, 0},
    {"input without a socket", false, false, false, -1},
    {"output without a socket, foreign handle", true, false, true, -1},
};

TEST_F(AceInterfaceTest, CallbacksReportTheObjectsOwnSocket)
{
    for (const ForwardCase& c : kForwardCases) {
        SCOPED_TRACE(c.scenario);
        TcpPair pair;
        AceProbe probe(&reactor);
        SOCKET own = INVALID_SOCKET;
        if (c.withSocket) {
            own = static_cast<SOCKET>(pair.releaseA());
            ASSERT_EQ(probe.SetSock(own), 0);
        }
        probe.interceptNetEvent = true;
        probe.netEventResult = c.netEventResult;
        const ACE_HANDLE handle = c.foreignHandle ? pair.b() : ACE_INVALID_HANDLE;

        const int result = c.output ? probe.handle_output(handle) : probe.handle_input(handle);

        EXPECT_EQ(result, c.netEventResult);
        using Event = std::pair<SOCKET, unsigned short>;
        EXPECT_EQ(probe.events, (std::vector<Event>{{own, c.output ? Vsk_Listener::OUT : Vsk_Listener::IN}}));
        probe.CloseConnection();
    }
}

TEST_F(AceInterfaceTest, StaleNotificationForAClosedObjectIsDropped)
{
    // A notification can only find no socket when it was posted for an
    // earlier connection; reporting it would record a failure for nothing.
    AceProbe probe(&reactor);
    LogCapture log;
    VskGError.Set(4242);
    EXPECT_EQ(probe.handle_output(ACE_INVALID_HANDLE), 0);
    EXPECT_TRUE(probe.events.empty());
    EXPECT_TRUE(probe.errors.empty());
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(VskGError.Get(), 4242u);

    // The same through the reactor: a socket closed with CloseSocket() alone
    // leaves its notification waiting.
    TcpPair pair;
    const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
    probe.ConnectionEstablished(fd);
    probe.Select(fd, Vsk_Listener::OUT);
    probe.CloseSocket();
    Pump(reactor);
    EXPECT_TRUE(probe.events.empty());
    EXPECT_TRUE(probe.errors.empty());
    for (const Vsk_LogRecord& r : log.records())
        if (r.severity <= 4) {
            EXPECT_EQ(r.function, "IPC_AceInterface::Select") << "only the close's own removal: " << r.text;
        }
    EXPECT_EQ(VskGError.Get(), 4242u);
}

TEST_F(AceInterfaceTest, OneNotificationGivesExactlyOneOutputEvent)
{
    TcpPair pair;
    AceProbe probe(&reactor);
    const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
    probe.ConnectionEstablished(fd);
    probe.interceptNetEvent = true;

    probe.Select(fd, Vsk_Listener::OUT);
    Pump(reactor);
    using Event = std::pair<SOCKET, unsigned short>;
    EXPECT_EQ(probe.events, (std::vector<Event>{{fd, Vsk_Listener::OUT}}));

    // The notification posted with INOUT survives a later Select(IN), which
    // leaves input alone registered.
    probe.events.clear();
    probe.Select(fd, Vsk_Listener::INOUT);
    probe.Select(fd, Vsk_Listener::IN);
    ASSERT_TRUE(ipctest::WriteAll(pair.b(), "x", 1));
    Pump(reactor);
    int outs = 0, ins = 0;
    for (const Event& e : probe.events) {
        EXPECT_EQ(e.first, fd);
        (e.second == Vsk_Listener::OUT ? outs : ins)++;
    }
    EXPECT_EQ(outs, 1);
    EXPECT_GE(ins, 1);
    probe.CloseConnection();
}

// ---------------------------------------------------------------------------
// Error(): one record describing the register's code by its range.

// The system's text for socket error n; where it has none, the library's
// description of the code stands in.
std::string SystemText(unsigned long n)
{
    char* text = nullptr;
    std::string out = IPC_ErrorText(IPC_ERR_OS_BASE + n);
    if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, n, 0x400, reinterpret_cast<char*>(&text), 0, nullptr) != 0) {
        out = text;
        LocalFree(text);
    }
    return out;
}

struct ErrorCase {
    unsigned long code;
    std::string text;
};

TEST_F(AceInterfaceTest, ErrorDescribesTheCodeByItsRange)
{
    const std::string system54 = SystemText(10054);
    ASSERT_NE(system54, IPC_ErrorText(130054)) << "the socket layer has a text for 10054";
    const ErrorCase cases[] = {
        {120009, std::string(" Error in Interface <code=120009, errno=9, ") + std::strerror(9) + ">\n"},
        {120999, std::string(" Error in Interface <code=120999, errno=999, ") + std::strerror(999) + ">\n"},
        {0, std::string(" Error in Interface <code=0, errno=4294847296, ") + std::strerror(-120000) + ">\n"},
        {121000, " Error in Interface <code=121000>\n"},
        {121015, " Error in Interface <code=121015>\n"},
        {130000, " Error in Interface <code=130000>\n"},
        {130001, " Error in Interface <code=130001, WSAErr=10001, " + SystemText(10001) + ">\n"},
        {130054, " Error in Interface <code=130054, WSAErr=10054, " + system54 + ">\n"},
        // No system text for the number: a readable stand-in.
        {200000, std::string(" Error in Interface <code=200000, WSAErr=80000, ") + IPC_ErrorText(200000) + ">\n"},
    };
    AceProbe probe(&reactor);
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.code);
        LogCapture log;
        VskGError.Set(c.code);
        probe.Error();
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].text, c.text);
        EXPECT_EQ(log.records()[0].function, "IPC_AceInterface::Error");
        EXPECT_EQ(log.records()[0].severity, 3);
        EXPECT_EQ(VskGError.Get(), c.code) << "the register is left as it was";

        // Unwanted, the record is not written and nothing else changes (the
        // system's text is still fetched and released for socket errors).
        LogCapture quiet(2);
        probe.Error();
        EXPECT_TRUE(quiet.records().empty());
        EXPECT_EQ(VskGError.Get(), c.code);
    }
    EXPECT_TRUE(impl.calls.empty()) << "Error() makes no reactor call";
}

TEST_F(AceInterfaceTest, ErrorForgetsTheConnectorsSocket)
{
    // After Error() output is asked for by write readiness again, as for a
    // socket from elsewhere; the socket itself stays attached.
    TcpPair pair;
    AceProbe probe(&reactor);
    const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
    probe.ConnectionEstablished(fd);
    VskGError.Set(IPC_ERR_BROKEN_SOCKET);
    probe.Error();
    EXPECT_EQ(probe.GetSocket(), fd);
    EXPECT_EQ(probe.IsConnectionClosed(), 0);
    impl.calls.clear();
    probe.Select(fd, Vsk_Listener::OUT);
    ASSERT_EQ(impl.calls.size(), 2u);
    EXPECT_EQ(impl.calls[1], (ReactorCall{ReactorCall::Register, static_cast<ACE_HANDLE>(fd), 18, handlerOf(probe)}));
    probe.CloseConnection();
}

// ---------------------------------------------------------------------------
// Closing and destruction.

TEST_F(AceInterfaceTest, CloseConnectionRemovesThenPurgesAndForgetsTheConnector)
{
    TcpPair pair;
    AceProbe probe(&reactor);
    const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
    probe.ConnectionEstablished(fd);
    probe.interceptNetEvent = true;
    probe.Select(fd, Vsk_Listener::OUT);  // a notification now waits
    impl.calls.clear();

    LogCapture log;
    probe.CloseConnection();
    EXPECT_EQ(impl.calls, (std::vector<ReactorCall>{{ReactorCall::Remove, static_cast<ACE_HANDLE>(fd), kAll, nullptr},
                                                    {ReactorCall::Purge, ACE_INVALID_HANDLE, kAll, handlerOf(probe)}}))
        << Describe(impl.calls);
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records()[0].text, "Select 0.\n");
    EXPECT_EQ(probe.IsConnectionClosed(), 1);
    EXPECT_EQ(probe.GetSocket(), INVALID_SOCKET);

    // The waiting notification never arrives.
    Pump(reactor);
    EXPECT_TRUE(probe.events.empty());

    // A socket from elsewhere is now asked for output by write readiness.
    TcpPair other;
    const SOCKET fd2 = static_cast<SOCKET>(other.releaseA());
    ASSERT_EQ(probe.SetSock(fd2), 0);
    impl.calls.clear();
    probe.Select(fd2, Vsk_Listener::OUT);
    ASSERT_EQ(impl.calls.size(), 2u);
    EXPECT_EQ(impl.calls[1].mask, 18u);
    probe.CloseConnection();
}

TEST_F(AceInterfaceTest, CloseConnectionWithoutASocketRemovesTheInvalidHandle)
{
    AceProbe probe(&reactor);
    LogCapture log;
    probe.CloseConnection();
    ASSERT_EQ(impl.calls.size(), 2u) << Describe(impl.calls);
    EXPECT_EQ(impl.calls[0], (ReactorCall{ReactorCall::Remove, ACE_INVALID_HANDLE, kAll, nullptr}));
    EXPECT_EQ(impl.calls[1].kind, ReactorCall::Purge);
    // The reactor refuses to remove a handle it never had; nothing was
    // registered, so that is no failure and no record of a failed reactor call.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Select 0.\n"});
    EXPECT_TRUE(probe.errors.empty());
    EXPECT_EQ(probe.IsConnectionClosed(), 1);
}

TEST_F(AceInterfaceTest, WithdrawingInterestNobodyHoldsIsNoFailure)
{
    TcpPair pair;
    AceProbe probe(&reactor);
    const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
    ASSERT_EQ(probe.SetSock(fd), 0);
    LogCapture log;
    probe.Select(fd, Vsk_Listener::IN);
    probe.Select(fd, Vsk_Listener::NONE);  // removes the registration
    probe.Select(fd, Vsk_Listener::NONE);  // nothing left: the reactor refuses
    probe.Select(fd, 5);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Select IN.\n", "Select 0.\n", "Select 0.\n"}));
    // A refused removal of a registration in force is still reported.
    probe.Select(fd, Vsk_Listener::IN);
    impl.Refuse(ReactorCall::Remove, -1, ENOENT);
    log.clear();
    probe.Select(fd, Vsk_Listener::NONE);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Select 0.\n", FailedCallRecord(-1, ENOENT)}));
    probe.CloseConnection();
}

TEST_F(AceInterfaceTest, DestroyingAClosedObjectMakesNoReactorCall)
{
    TcpPair pair;
    auto probe = std::make_unique<AceProbe>(&reactor);
    const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
    probe->ConnectionEstablished(fd);
    probe->Select(fd, Vsk_Listener::OUT);
    probe->CloseConnection();
    impl.calls.clear();
    probe.reset();
    EXPECT_TRUE(impl.calls.empty()) << Describe(impl.calls);
    Pump(reactor);  // under the sanitizer: nothing reaches the freed object
}

TEST_F(AceInterfaceTest, DestroyingWithANotificationWaitingWithdrawsIt)
{
    TcpPair pair;
    auto probe = std::make_unique<AceProbe>(&reactor);
    const SOCKET fd = static_cast<SOCKET>(pair.a());
    probe->ConnectionEstablished(fd);
    probe->Select(fd, Vsk_Listener::OUT);
    ACE_Event_Handler* handler = handlerOf(*probe);
    impl.calls.clear();
    probe.reset();  // not closed: the socket stays with the pair
    EXPECT_EQ(impl.calls, (std::vector<ReactorCall>{{ReactorCall::Purge, ACE_INVALID_HANDLE, kAll, handler}}))
        << Describe(impl.calls);
    Pump(reactor);  // under the sanitizer: nothing reaches the freed object
}

TEST_F(AceInterfaceTest, DestroyingAfterTheNotificationArrivedMakesNoReactorCall)
{
    TcpPair pair;
    auto probe = std::make_unique<AceProbe>(&reactor);
    const SOCKET fd = static_cast<SOCKET>(pair.a());
    probe->ConnectionEstablished(fd);
    probe->interceptNetEvent = true;
    probe->Select(fd, Vsk_Listener::OUT);
    Pump(reactor);
    ASSERT_EQ(probe->events.size(), 1u);
    probe->Select(fd, Vsk_Listener::NONE);
    impl.calls.clear();
    probe.reset();
    EXPECT_TRUE(impl.calls.empty()) << Describe(impl.calls);
}

// ---------------------------------------------------------------------------
// Output reported twice: with INOUT both the write registration and the
// notification may produce handle_output(); each message still completes
// exactly once and arrives intact.

TEST_F(AceInterfaceTest, EachMessageIsTransmittedOnceWhileReceiving)
{
    // The epoll reactor delivers readiness and notification separately, so
    // the second report really comes there.
    for (const ipctest::ReactorKind& kind : ipctest::ReactorKinds()) {
        std::unique_ptr<ACE_Reactor_Impl> kindImpl = kind.make();
        ACE_Reactor reactorOfKind(kindImpl.get());
        ACE_Reactor* r = &reactorOfKind;
        for (bool connected : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + ", " +
                         (connected ? "socket of its own connector" : "socket from elsewhere"));
            TcpPair pair;
            AceProbe probe(r);
            const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
            if (connected)
                probe.ConnectionEstablished(fd);
            else
                ASSERT_EQ(probe.SetSock(fd), 0);
            ASSERT_EQ(probe.ReceiveHeader(), 0);  // a receive is pending: output comes as INOUT

            const std::string bodies[] = {"", "first", std::string(70000, 'b'), "last"};
            LogCapture log(4);
            for (const std::string& body : bodies) {
                const int before = probe.transmitted;
                ASSERT_EQ(probe.TransmitMessage(7, body.data(), body.size()), 0);
                for (int round = 0; round < 400 && probe.transmitted == before; ++round) {
                    ACE_Time_Value wait(0, 20000);
                    r->handle_events(wait);
                }
                ASSERT_EQ(probe.transmitted, before + 1);
                std::string got(12 + body.size(), '\0');
                ASSERT_TRUE(ipctest::ReadAll(pair.b(), &got[0], got.size()));
                // Any second report of the same output arrives now, if at all.
                Pump(*r);
                EXPECT_EQ(probe.transmitted, before + 1);
                EXPECT_EQ(got.substr(12), body);
                EXPECT_EQ(std::memcmp(got.data(), "\x58\x35\x54\x88\0\0\0\x07", 8), 0);
            }
            EXPECT_TRUE(probe.errors.empty());
            EXPECT_TRUE(log.records().empty()) << log.texts()[0];
            EXPECT_TRUE(probe.received.empty());
            probe.CloseConnection();
        }
    }
}

}  // namespace

// The connector's socket attached while its send-buffer size cannot be read
// (a pipe): the Error() raised there may close, and the object then stays
// closed and is not flagged as holding its own connector's socket, so a
// socket attached later asks for output by write registration.
TEST_F(AceInterfaceTest, CloseInTheErrorOfAnAttachLeavesTheObjectUnflagged)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    AceProbe probe(&reactor);
    probe.onError = [&] { probe.CloseConnection(); };
    probe.ConnectionEstablished(static_cast<SOCKET>(p[0]));
    ::close(p[1]);
    EXPECT_EQ(probe.IsConnectionClosed(), 1);

    probe.onError = nullptr;
    TcpPair pair;
    const int fd = pair.releaseA();
    ASSERT_EQ(probe.SetSock(static_cast<SOCKET>(fd)), 0);
    impl.calls.clear();
    probe.Select(static_cast<SOCKET>(fd), Vsk_Listener::OUT);
    ASSERT_EQ(impl.calls.size(), 2u) << Describe(impl.calls);
    EXPECT_EQ(impl.calls[1], (ReactorCall{ReactorCall::Register, fd, 18, handlerOf(probe)}));
    probe.CloseConnection();
}

// ---------------------------------------------------------------------------
// An event that fails answers -1, and the reactor drops the mask of the
// callback from the registration it came through: a close made afterwards
// finds nothing registered, which is no failure and writes no record. What
// the reactor still holds is removed as before, and a refused removal of it
// is still a failure.

namespace {

struct DroppedCase {
    const char* scenario;
    unsigned short conditions;  // the registration made first
    // The upcalls, in order: input or output, through the registration or
    // as a notification, and the answer NetEvent() gives.
    struct Upcall {
        bool input;
        bool notification;
        int answer;
    };
    std::vector<Upcall> upcalls;
    bool refusedRemovalLogged;  // the reactor still holds part of it
};

const DroppedCase kDroppedCases[] = {
    {"input fails", Vsk_Listener::IN, {{true, false, -1}}, false},
    {"input succeeds", Vsk_Listener::IN, {{true, false, 0}}, true},
    {"input fails, output still registered", Vsk_Listener::INOUT, {{true, false, -1}}, true},
    {"output fails, input still registered", Vsk_Listener::INOUT, {{false, false, -1}}, true},
    {"both fail", Vsk_Listener::INOUT, {{true, false, -1}, {false, false, -1}}, false},
    {"notified output fails", Vsk_Listener::INOUT, {{true, false, 0}, {false, true, -1}}, true},
    {"write readiness fails, the connect mask stays", Vsk_Listener::OUT, {{false, false, -1}}, true},
};

TEST_F(AceInterfaceTest, MinusOneToARegistrationsUpcallIsTakenAsTheReactorDroppingItsMask)
{
    for (const DroppedCase& c : kDroppedCases) {
        SCOPED_TRACE(c.scenario);
        TcpPair pair;
        AceProbe probe(&reactor);
        const SOCKET fd = static_cast<SOCKET>(pair.releaseA());
        ASSERT_EQ(probe.SetSock(fd), 0);
        probe.Select(fd, c.conditions);
        probe.interceptNetEvent = true;
        for (const DroppedCase::Upcall& u : c.upcalls) {
            probe.netEventResult = u.answer;
            const ACE_HANDLE handle = u.notification ? ACE_INVALID_HANDLE : static_cast<ACE_HANDLE>(fd);
            EXPECT_EQ(u.input ? probe.handle_input(handle) : probe.handle_output(handle), u.answer);
        }
        probe.interceptNetEvent = false;

        LogCapture log;
        impl.Refuse(ReactorCall::Remove, -1, ENOENT);
        probe.Select(fd, Vsk_Listener::NONE);

        std::vector<std::string> expected = {"Select 0.\n"};
        if (c.refusedRemovalLogged)
            expected.push_back(FailedCallRecord(-1, ENOENT));
        EXPECT_EQ(log.texts(), expected);
        probe.CloseConnection();
        Pump(reactor, 1);
    }
}

// The application may close and destroy the object inside the Error() of
// the failed event: noting the dropped registration then touches nothing of
// it (the memory checker watches).
TEST_F(AceInterfaceTest, ObjectDestroyedInsideTheFailedEventIsNotTouchedAfterwards)
{
    TcpPair pair;
    auto* probe = new AceProbe(&reactor);
    const int fd = pair.releaseA();
    ASSERT_EQ(probe->SetSock(static_cast<SOCKET>(fd)), 0);
    ASSERT_EQ(probe->ReceiveHeader(), 0);
    std::vector<unsigned long> codes;
    probe->onError = [&codes, &probe] {
        codes = probe->errors;
        AceProbe* gone = probe;
        probe = nullptr;
        gone->CloseConnection();
        delete gone;
    };
    ASSERT_EQ(::write(pair.b(), "\x58\x35\x54", 3), 3);
    ASSERT_EQ(::shutdown(pair.b(), SHUT_WR), 0);
    for (int round = 0; round < 500 && probe != nullptr; ++round)
        Pump(reactor, 1);
    EXPECT_EQ(probe, nullptr);
    EXPECT_EQ(codes, std::vector<unsigned long>{IPC_ERR_BROKEN_SOCKET});
    delete probe;
}

class AceFailedEventTest : public ::testing::TestWithParam<ipctest::ReactorKind> {};

template <class Probe>
void PeerEndsInsideAHeaderThenTheObjectCloses(ACE_Reactor& reactor, bool ownConnector)
{
    TcpPair pair;
    Probe probe(&reactor);
    const int fd = pair.releaseA();
    ASSERT_TRUE(ipctest::Attach(probe, fd, ownConnector));
    ASSERT_EQ(probe.ReceiveHeader(), 0);
    ASSERT_EQ(::write(pair.b(), "\x58\x35\x54", 3), 3);
    ASSERT_EQ(::shutdown(pair.b(), SHUT_WR), 0);
    for (int round = 0; round < 500 && probe.errors.empty(); ++round) {
        ACE_Time_Value wait(0, 20000);
        reactor.handle_events(wait);
    }
    ASSERT_EQ(probe.errors, std::vector<unsigned long>{IPC_ERR_BROKEN_SOCKET});

    LogCapture log;
    probe.CloseConnection();
    Pump(reactor, 2);

    EXPECT_EQ(log.texts(), std::vector<std::string>{"Select 0.\n"});
    EXPECT_EQ(probe.IsConnectionClosed(), 1);
    EXPECT_EQ(reactor.find_handler(static_cast<ACE_HANDLE>(fd)), nullptr);
    EXPECT_EQ(probe.errors.size(), 1u);
}

// The peer ends inside a header: the input event fails with 121011 and the
// reactor drops the registration; the close that follows logs no failure.
TEST_P(AceFailedEventTest, CloseAfterTheReactorDroppedTheRegistrationWritesNoFailureRecord)
{
    std::unique_ptr<ACE_Reactor_Impl> kindImpl = GetParam().make();
    ACE_Reactor reactor(kindImpl.get());
    for (const bool ownConnector : {false, true}) {
        SCOPED_TRACE(ownConnector ? "socket of its own connector" : "socket from elsewhere");
        PeerEndsInsideAHeaderThenTheObjectCloses<AceProbe>(reactor, ownConnector);
        PeerEndsInsideAHeaderThenTheObjectCloses<ipctest::AceQProbe>(reactor, ownConnector);
    }
}

INSTANTIATE_TEST_SUITE_P(Reactors, AceFailedEventTest, ::testing::ValuesIn(ipctest::ReactorKinds()),
                         ipctest::ReactorKindName);

}  // namespace
