// Helpers for the reactor-binding tests: a reactor that records (and can
// refuse) what it is asked, a temporary installation root with a ports file,
// and a listening endpoint driven by a reactor.
#pragma once

#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceQInterface.h"
#include "IPC/IPC_InetListener.h"
#include "framework/Vsk_GError.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ipctest {

struct ReactorCall {
    enum Kind { Remove, Register, Notify, Purge };
    Kind kind;
    ACE_HANDLE handle;  // ACE_INVALID_HANDLE for Notify and Purge
    ACE_Reactor_Mask mask;
    ACE_Event_Handler* handler;  // nullptr for Remove

    bool operator==(const ReactorCall& o) const
    {
        return kind == o.kind && handle == o.handle && mask == o.mask && handler == o.handler;
    }
};
std::string Describe(const ReactorCall& call);
std::string Describe(const std::vector<ReactorCall>& calls);

// The format and the text of the record of a reactor call refused inside
// Select().
extern const char kFailedCallFormat[];
std::string FailedCallRecord(int result, int error);

// Runs the reactor for a bounded number of short rounds.
void Pump(ACE_Reactor& reactor, int rounds = 5);

// One reactor implementation the binding runs on.
struct ReactorKind {
    const char* name;
    std::unique_ptr<ACE_Reactor_Impl> (*make)();
};
// Every reactor implementation the binding's tests run on, one line each.
const std::vector<ReactorKind>& ReactorKinds();
// Prints a kind by its name, so that test names stay short and stable.
inline void PrintTo(const ReactorKind& kind, std::ostream* os)
{
    *os << kind.name;
}
// Names the instances of a suite over ReactorKinds() by the kind.
std::string ReactorKindName(const ::testing::TestParamInfo<ReactorKind>& info);

// A select reactor that records every registration, removal, notification
// and purge made through an ACE_Reactor built on it, and forwards them;
// one armed with Refuse() answers the next call of that kind with `result`
// and `error` in errno instead, without forwarding it.
class RecordingReactorImpl : public ACE_Select_Reactor {
public:
    using ACE_Select_Reactor::notify;
    using ACE_Select_Reactor::purge_pending_notifications;
    using ACE_Select_Reactor::register_handler;
    using ACE_Select_Reactor::remove_handler;

    int register_handler(ACE_HANDLE handle, ACE_Event_Handler* handler, ACE_Reactor_Mask mask) override;
    int remove_handler(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    int notify(ACE_Event_Handler* handler, ACE_Reactor_Mask mask, ACE_Time_Value* timeout) override;
    int purge_pending_notifications(ACE_Event_Handler* handler, ACE_Reactor_Mask mask) override;

    void Refuse(ReactorCall::Kind kind, int result, int error);

    std::vector<ReactorCall> calls;

private:
    struct Refusal {
        bool armed = false;
        int result = 0;
        int error = 0;
    };
    bool refused(ReactorCall::Kind kind, int& result);

    Refusal refusals_[4];
};

// A fresh directory used as $VOSKE_ROOT while alive; the previous value is
// restored and the directory removed afterwards.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // Writes cfg/Vsk/ports with `content`.
    void WritePorts(const std::string& content);
    // Makes cfg/Vsk and answers the ports file's path, for a test that puts
    // something else there (a FIFO, a directory or a link is removed too).
    std::string PortsPath();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool hadRoot_ = false;
    std::string savedRoot_;
};

// An IPC_InetListener whose interest goes to a reactor; every accepted socket
// goes to `onAccept`.
class ReactorListener : public IPC_InetListener, public ACE_Event_Handler {
public:
    ReactorListener(ACE_Reactor* reactor, std::function<void(int)> onAccept);
    ~ReactorListener() override;

    // Listens on a free loopback-reachable port; its number, or -1.
    int Listen();
    int errors() const { return errors_; }

protected:
    void ConnectionAccepted(int socket) override;
    void Select(SOCKET socket, unsigned short conditions) override;
    void Error() override;
    int handle_input(ACE_HANDLE handle) override;

private:
    ACE_Reactor* reactor_;
    std::function<void(int)> onAccept_;
    SOCKET listening_ = INVALID_SOCKET;
    int errors_ = 0;
};

// What both reactor-driven recording doubles share: the register's code at
// each Error() (then the binding's own Error(), then onError), every header
// answered with ReceiveMessage() into `body`, and their protected
// operations opened.
template <class Base>
class AceRecorder : public Base {
public:
    explicit AceRecorder(ACE_Reactor* reactor) : Base(reactor) {}

    using Base::Connect;
    using Base::ConnectionEstablished;
    using Base::GetSocket;
    using Base::OpenConnection;
    using Base::Select;

    void Error() override
    {
        errors.push_back(VskGError.Get());
        Base::Error();
        if (onError)
            onError();
    }

    std::vector<unsigned long> errors;
    std::function<void()> onError;  // runs after the binding's own Error()
    std::string body;

protected:
    void HeaderReceived(int, unsigned long length) override
    {
        body.assign(length, '\0');
        this->ReceiveMessage(&body[0]);
    }
};

// The reactor binding's recording double, which also records its events and
// the messages it receives and sends. NetEvent() reaches the library unless
// `interceptNetEvent` is set; then it answers `netEventResult` after
// recording. Tests that need other message handling derive from it.
class AceProbe : public AceRecorder<IPC_AceInterface> {
public:
    using AceRecorder::AceRecorder;

    using IPC_AceInterface::handle_input;
    using IPC_AceInterface::handle_output;

    int NetEvent(SOCKET fd, unsigned short condition) override
    {
        events.emplace_back(fd, condition);
        if (interceptNetEvent)
            return netEventResult;
        return IPC_AceInterface::NetEvent(fd, condition);
    }

    std::vector<std::pair<SOCKET, unsigned short>> events;
    bool interceptNetEvent = false;
    int netEventResult = 0;

    struct Message {
        int type;
        std::string body;
    };
    std::vector<Message> received;
    int transmitted = 0;

protected:
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        received.push_back({type, std::string(data, length)});
    }
    void MessageTransmitted() override { ++transmitted; }
};

// The same for the queued binding: the bodies it receives.
class AceQProbe : public AceRecorder<IPC_AceQInterface> {
public:
    using AceRecorder::AceRecorder;

    std::vector<std::string> received;

protected:
    void MessageReceived(int, char* data, unsigned long length) override { received.emplace_back(data, length); }
};

// Attaches `fd` to `probe` as a socket of its own connector (through
// ConnectionEstablished()) or as one from elsewhere (SetSock()); true when
// the probe holds it afterwards.
template <class Probe>
bool Attach(Probe& probe, int fd, bool ownConnector)
{
    if (ownConnector)
        probe.ConnectionEstablished(static_cast<SOCKET>(fd));
    else if (probe.SetSock(fd) != 0)
        return false;
    return probe.GetSocket() == static_cast<SOCKET>(fd);
}

// Both reactor-driven transmissions, for typed suites.
using AceProbes = ::testing::Types<AceProbe, AceQProbe>;
class AceProbeName {
public:
    template <class T>
    static std::string GetName(int)
    {
        return std::is_same<T, AceProbe>::value ? "Interface" : "QueuedInterface";
    }
};

}  // namespace ipctest
