// The binding calls the library's reactor implementation directly when
// nothing stands between them. What a handler sees must not change by it:
// each scripted sequence of Selects is run once on an ACE_Reactor over
// IPC_AceReactorImpl (the direct calls) and once on a reactor class derived
// from ACE_Reactor that overrides nothing (the calls through ACE_Reactor's
// interface), and every upcall, reference count change, handle_events answer
// and registration the reactor reports afterwards is compared. Selects made
// within an upcall by a handler that keeps ACE's own handle_close are where
// the direct calls remove and register in one.
#include "IPC/reactor/IPC_AceReactorImpl.h"
#include "support/AceSupport.h"
#include "support/TestSupport.h"

#include <ace/Reactor.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using ipctest::AceProbe;

// A reactor the binding cannot tell from one that overrides its calls.
class ForwardingReactor : public ACE_Reactor {
public:
    explicit ForwardingReactor(ACE_Reactor_Impl* impl) : ACE_Reactor(impl, true) {}
};

// Writes every upcall but handle_close (ACE's own stays), reference count
// change and transmission callback into one log; NetEvent reaches the
// library.
class QuietCloseProbe : public AceProbe {
public:
    QuietCloseProbe(ACE_Reactor* reactor, std::ostringstream& log, bool counting) : AceProbe(reactor), log_(log)
    {
        if (counting)
            reference_counting_policy().value(Reference_Counting_Policy::ENABLED);
    }

    int handle_input(ACE_HANDLE h) override
    {
        log_ << "input " << (h == ACE_INVALID_HANDLE ? -1 : 0) << "; ";
        return AceProbe::handle_input(h);
    }
    int handle_output(ACE_HANDLE h) override
    {
        log_ << "output " << (h == ACE_INVALID_HANDLE ? -1 : 0) << "; ";
        return AceProbe::handle_output(h);
    }
    int handle_exception(ACE_HANDLE h) override
    {
        log_ << "exception; ";
        return AceProbe::handle_exception(h);
    }
    Reference_Count add_reference() override
    {
        const Reference_Count n = AceProbe::add_reference();
        log_ << "ref+ " << n << "; ";
        return n;
    }
    Reference_Count remove_reference() override
    {
        const Reference_Count n = AceProbe::remove_reference();
        log_ << "ref- " << n << "; ";
        return n;
    }

protected:
    void HeaderReceived(int type, unsigned long length) override
    {
        log_ << "header " << type << " " << length << "; ";
        AceProbe::HeaderReceived(type, length);
    }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        log_ << "message " << std::string(data, length) << "; ";
        AceProbe::MessageReceived(type, data, length);
    }
    void MessageTransmitted() override
    {
        log_ << "transmitted; ";
        AceProbe::MessageTransmitted();
    }

protected:
    std::ostringstream& log_;
};

// ... and handle_close too.
class LoggingProbe : public QuietCloseProbe {
public:
    using QuietCloseProbe::QuietCloseProbe;
    int handle_close(ACE_HANDLE h, ACE_Reactor_Mask m) override
    {
        log_ << "close " << (h == ACE_INVALID_HANDLE ? -1 : 0) << " " << m << "; ";
        return QuietCloseProbe::handle_close(h, m);
    }
};

// Runs a call within one of the reactor's upcalls (a notification).
class UpcallRunner : public ACE_Event_Handler {
public:
    explicit UpcallRunner(ACE_Reactor& reactor) : reactor_(reactor) {}
    template <class Call>
    void Run(Call call)
    {
        call_ = call;
        ran_ = false;
        ASSERT_EQ(reactor_.notify(this, ACE_Event_Handler::EXCEPT_MASK), 0);
        for (int i = 0; i < 100 && !ran_; ++i) {
            ACE_Time_Value wait(0, 1000);
            reactor_.handle_events(wait);
        }
        EXPECT_TRUE(ran_);
    }
    int handle_exception(ACE_HANDLE) override
    {
        ran_ = true;
        call_();
        return 0;
    }

private:
    ACE_Reactor& reactor_;
    std::function<void()> call_;
    bool ran_ = false;
};

struct Script {
    const char* name;
    bool ownConnector;  // output by write notification
    bool counting;      // the handler counts references
    // Selects made in turn, a few reactor rounds after each.
    std::vector<unsigned short> selects;
    // Also a message each way, and a close at the end.
    bool exchange;
    // The handler keeps ACE's own handle_close, and the Selects are made
    // within an upcall.
    bool quietClose = false;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// Runs `script` on `reactor` and answers everything the handler and the
// reactor showed.
std::string RunScript(ACE_Reactor& reactor, const Script& script)
{
    std::ostringstream log;
    ipctest::UnixPair pair;
    ipctest::SetNonBlocking(pair.a(), true);
    if (script.exchange) {
        // One message from the peer: header (magic, type 7, length 4), body.
        const unsigned char message[] = {0x58, 0x35, 0x54, 0x88, 0, 0, 0, 7, 0, 0, 0, 4, 'p', 'o', 'n', 'g'};
        EXPECT_EQ(::write(pair.b(), message, sizeof message), static_cast<ssize_t>(sizeof message));
    } else {
        // Bytes waiting and room to write: both conditions hold throughout.
        EXPECT_EQ(::write(pair.b(), "abc", 3), 3);
    }
    {
        std::unique_ptr<QuietCloseProbe> made;
        if (script.quietClose)
            made = std::make_unique<QuietCloseProbe>(&reactor, log, script.counting);
        else
            made = std::make_unique<LoggingProbe>(&reactor, log, script.counting);
        QuietCloseProbe& probe = *made;
        UpcallRunner runner(reactor);
        probe.interceptNetEvent = !script.exchange;
        const int fd = pair.releaseA();
        EXPECT_TRUE(ipctest::Attach(probe, fd, script.ownConnector));
        const ACE_HANDLE h = static_cast<ACE_HANDLE>(fd);
        auto rounds = [&] {
            for (int i = 0; i < 3; ++i) {
                ACE_Time_Value wait(0, 1000);
                log << "[" << reactor.handle_events(wait) << "] ";
            }
            ACE_Event_Handler* found = reactor.find_handler(h);
            log << "{" << (found == &probe) << " " << reactor.mask_ops(h, 0, ACE_Reactor::GET_MASK) << "}\n";
            if (found != nullptr)
                found->remove_reference();
        };
        for (unsigned short conditions : script.selects) {
            log << "Select " << conditions << ": ";
            if (script.quietClose)
                runner.Run([&] { probe.Select(static_cast<SOCKET>(fd), conditions); });
            else
                probe.Select(static_cast<SOCKET>(fd), conditions);
            rounds();
        }
        if (script.exchange) {
            log << "exchange: ";
            EXPECT_EQ(probe.TransmitMessage(7, "ping", 4), 0);
            rounds();
            EXPECT_EQ(probe.ReceiveHeader(), 0);
            rounds();
            log << "close: ";
            probe.CloseConnection();
            rounds();
        } else {
            probe.Select(static_cast<SOCKET>(fd), 0);
            probe.CloseConnection();
        }
        log << "errors " << probe.errors.size() << " events " << probe.events.size();
    }
    return log.str();
}

class EngineCallsTest : public ::testing::TestWithParam<Script> {};

TEST_P(EngineCallsTest, HandlerSeesWhatTheCallsThroughTheReactorInterfaceShow)
{
    ACE_Reactor direct(new IPC_AceReactorImpl, true);
    ForwardingReactor forwarding(new IPC_AceReactorImpl);
    const std::string throughInterface = RunScript(forwarding, GetParam());
    EXPECT_EQ(RunScript(direct, GetParam()), throughInterface);
    // The script did reach the handler, and the library when it exchanges.
    if (!GetParam().quietClose) {
        EXPECT_NE(throughInterface.find("close 0"), std::string::npos) << throughInterface;
    } else if (!GetParam().exchange) {
        EXPECT_NE(throughInterface.find("{1 "), std::string::npos) << throughInterface;
    }
    if (GetParam().exchange) {
        EXPECT_NE(throughInterface.find("message pong"), std::string::npos) << throughInterface;
        EXPECT_NE(throughInterface.find("transmitted"), std::string::npos) << throughInterface;
    }
}

constexpr unsigned short N = Vsk_Listener::NONE;
constexpr unsigned short I = Vsk_Listener::IN;
constexpr unsigned short O = Vsk_Listener::OUT;
constexpr unsigned short IO = Vsk_Listener::INOUT;

INSTANTIATE_TEST_SUITE_P(
    Scripts, EngineCallsTest,
    ::testing::Values(
        // every change of conditions after every other, both output mappings
        Script{"EveryChangeByRegistration", false, false, {I, O, IO, N, IO, I, I, O, O, N, N, I, IO, IO, O, I}, false},
        Script{"EveryChangeByNotification", true, false, {I, O, IO, N, IO, I, I, O, O, N, N, I, IO, IO, O, I}, false},
        // a handler that counts references: the reactor's holds
        Script{"CountingByRegistration", false, true, {I, IO, N, O, I, N}, false},
        Script{"CountingByNotification", true, true, {I, IO, N, O, I, N}, false},
        // through the library: a message out, one in, a close
        Script{"ExchangeByRegistration", false, false, {}, true},
        Script{"ExchangeByNotification", true, false, {}, true},
        Script{"ExchangeCounting", true, true, {}, true},
        // the same with ACE's own handle_close, the Selects within upcalls
        Script{"EveryChangeQuietCloseByRegistration", false, false, {I, O, IO, N, IO, I, I, O, O, N, N, I, IO, IO, O, I},
               false, true},
        Script{"EveryChangeQuietCloseByNotification", true, false, {I, O, IO, N, IO, I, I, O, O, N, N, I, IO, IO, O, I},
               false, true},
        Script{"CountingQuietClose", true, true, {I, IO, N, O, I, N}, false, true},
        Script{"ExchangeQuietCloseByRegistration", false, false, {}, true, true},
        Script{"ExchangeQuietCloseByNotification", true, false, {}, true, true}),
    [](const ::testing::TestParamInfo<Script>& i) { return std::string(i.param.name); });

}  // namespace
