/*
 * Gives the reactor-binding tests their observation points and their surroundings. The recording
 * reactor logs each overridden call first, then either answers it from an armed refusal or passes
 * it to ACE's select reactor, so a test can compare the log with what it expects. The temporary
 * root redirects VOSKE_ROOT for its lifetime, and since that is process-wide state, nested roots
 * must end in reverse order. The listener turns interest reported through Select() into reactor
 * registrations and feeds readiness back through NetEvent().
 */
#include "support/AceSupport.h"

#include "IPC/reactor/IPC_AceReactorImpl.h"
#include "support/TestSupport.h"

#include <ace/Dev_Poll_Reactor.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ipctest {

std::string Describe(const ReactorCall& call)
{
    // Indexed by ReactorCall::Kind, so the order must follow that enum: Remove is 0, Purge is 3.
    static const char* const kNames[] = {"remove", "register", "notify", "purge"};
    char text[128];
    std::snprintf(text, sizeof text, "%s(handle %d, mask %lu%s)", kNames[call.kind], call.handle,
                  static_cast<unsigned long>(call.mask), call.handler != nullptr ? ", handler" : "");
    return text;
}

std::string Describe(const std::vector<ReactorCall>& calls)
{
    std::string out;
    for (const ReactorCall& c : calls)
        out += Describe(c) + " ";
    return out;
}

namespace {

// Gives each implementation a maker with the same signature, returning the base pointer, so that
// one function pointer type in ReactorKind fits them all.
template <class Impl>
std::unique_ptr<ACE_Reactor_Impl> Make()
{
    return std::make_unique<Impl>();
}

}  // namespace

const char kFailedCallFormat[] = "Select: Error in register or remove handler, ret %d, errno %d.\n";

std::string FailedCallRecord(int result, int error)
{
    char text[128];
    std::snprintf(text, sizeof text, kFailedCallFormat, result, error);
    return text;
}

void Pump(ACE_Reactor& reactor, int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        // Built anew each round, because handle_events() takes the time spent off it. With nothing
        // to do, five rounds last about 100 ms.
        ACE_Time_Value wait(0, 20000);
        reactor.handle_events(wait);
    }
}

const std::vector<ReactorKind>& ReactorKinds()
{
    static const std::vector<ReactorKind> kinds = {
        {"select", Make<ACE_Select_Reactor>},
        {"dev_poll", Make<ACE_Dev_Poll_Reactor>},
        {"engine", Make<IPC_AceReactorImpl>},
    };
    return kinds;
}

std::string ReactorKindName(const ::testing::TestParamInfo<ReactorKind>& info)
{
    // The name becomes part of a test name, so it may hold only letters, digits and underscores.
    return info.param.name;
}

void RecordingReactorImpl::Refuse(ReactorCall::Kind kind, int result, int error)
{
    // There is one slot per kind: arming a kind again before its call replaces the earlier
    // refusal.
    refusals_[kind] = Refusal{true, result, error};
}

bool RecordingReactorImpl::refused(ReactorCall::Kind kind, int& result)
{
    Refusal& r = refusals_[kind];
    if (!r.armed)
        return false;
    // Disarmed before answering, so one Refuse() affects a single call and the next is forwarded
    // again.
    r.armed = false;
    result = r.result;
    errno = r.error;
    return true;
}

int RecordingReactorImpl::register_handler(ACE_HANDLE handle, ACE_Event_Handler* handler, ACE_Reactor_Mask mask)
{
    // Recorded before the refusal is looked at, so a refused call shows up in the log too.
    calls.push_back({ReactorCall::Register, handle, mask, handler});
    int result = 0;
    if (refused(ReactorCall::Register, result))
        return result;
    return ACE_Select_Reactor::register_handler(handle, handler, mask);
}

int RecordingReactorImpl::remove_handler(ACE_HANDLE handle, ACE_Reactor_Mask mask)
{
    calls.push_back({ReactorCall::Remove, handle, mask, nullptr});
    int result = 0;
    if (refused(ReactorCall::Remove, result))
        return result;
    return ACE_Select_Reactor::remove_handler(handle, mask);
}

int RecordingReactorImpl::notify(ACE_Event_Handler* handler, ACE_Reactor_Mask mask, ACE_Time_Value* timeout)
{
    calls.push_back({ReactorCall::Notify, ACE_INVALID_HANDLE, mask, handler});
    int result = 0;
    if (refused(ReactorCall::Notify, result))
        return result;
    return ACE_Select_Reactor::notify(handler, mask, timeout);
}

int RecordingReactorImpl::purge_pending_notifications(ACE_Event_Handler* handler, ACE_Reactor_Mask mask)
{
    calls.push_back({ReactorCall::Purge, ACE_INVALID_HANDLE, mask, handler});
    int result = 0;
    if (refused(ReactorCall::Purge, result))
        return result;
    return ACE_Select_Reactor::purge_pending_notifications(handler, mask);
}

TempRoot::TempRoot()
{
    char name[] = "/tmp/ipc_ace_root.XXXXXX";
    if (::mkdtemp(name) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = name;
    // The old value is copied before setenv() replaces it. hadRoot_ tells a variable that was
    // unset from one that was set but empty.
    if (const char* old = std::getenv("VOSKE_ROOT")) {
        hadRoot_ = true;
        savedRoot_ = old;
    }
    ::setenv("VOSKE_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    // unlink() fails on a directory, so a test that put one there is served by rmdir(). The
    // parents follow from the inside out, since each must be empty.
    if (::unlink((path_ + "/cfg/Vsk/ports").c_str()) != 0)
        ::rmdir((path_ + "/cfg/Vsk/ports").c_str());
    ::rmdir((path_ + "/cfg/Vsk").c_str());
    ::rmdir((path_ + "/cfg").c_str());
    ::rmdir(path_.c_str());
    if (hadRoot_)
        ::setenv("VOSKE_ROOT", savedRoot_.c_str(), 1);
    else
        ::unsetenv("VOSKE_ROOT");
}

// The mkdir() results are ignored, so a repeated call works on directories that already exist. The
// ports file itself is not created.
std::string TempRoot::PortsPath()
{
    ::mkdir((path_ + "/cfg").c_str(), 0700);
    ::mkdir((path_ + "/cfg/Vsk").c_str(), 0700);
    return path_ + "/cfg/Vsk/ports";
}

void TempRoot::WritePorts(const std::string& content)
{
    std::ofstream out(PortsPath(), std::ios::trunc);
    out << content;
    // A failed open also leaves the stream in a failed state and is caught here.
    if (!out)
        throw std::runtime_error("cannot write the ports file");
}

ReactorListener::ReactorListener(ACE_Reactor* reactor, std::function<void(int)> onAccept)
    : reactor_(reactor), onAccept_(std::move(onAccept))
{
}

ReactorListener::~ReactorListener()
{
    // Done here, while this class's overrides are still reachable; from a base destructor, virtual
    // calls would no longer arrive at them.
    Terminate();
    // Registration sets the handler's reactor pointer, and ACE's base destructor would use it to
    // purge notifications.
    reactor(nullptr);
}

int ReactorListener::Listen()
{
    // A successful Init() is not enough: listening_ is set only when Select() has been called with
    // IN.
    if (Init(0) != 0 || listening_ == INVALID_SOCKET)
        return -1;
    return LocalPort(static_cast<int>(listening_));
}

void ReactorListener::ConnectionAccepted(int socket)
{
    onAccept_(socket);
}

void ReactorListener::Select(SOCKET socket, unsigned short conditions)
{
    const ACE_HANDLE handle = static_cast<ACE_HANDLE>(socket);
    // Interest is replaced, not added to: the old registration goes first, and without IN the
    // socket stays unregistered. DONT_CALL keeps the reactor from calling handle_close() on this
    // object.
    reactor_->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    if (conditions & IN) {
        listening_ = socket;
        reactor_->register_handler(handle, this, ACE_Event_Handler::READ_MASK);
    }
}

void ReactorListener::Error()
{
    ++errors_;
}

int ReactorListener::handle_input(ACE_HANDLE handle)
{
    // The answer goes back to the reactor, which drops the registration when it is -1.
    return NetEvent(static_cast<SOCKET>(handle), IN);
}

}  // namespace ipctest
