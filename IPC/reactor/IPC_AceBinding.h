// IPC_AceBinding: the reactor side that IPC_AceInterface and
// IPC_AceQInterface share: the mapping of each condition set to reactor
// calls, the notifications it posts, the connector of the latest attempt,
// the named-service connection and the description of a failure. Internal:
// neither exported nor installed.
//
// Each transmission holds an IPC_AceBindingOf of its own class, which
// creates the connector of each attempt (an IPC_AceConnector of that class,
// whose callbacks go straight to the transmission), attaches a socket with
// the transmission's SetSock() and tells whether one is attached.
//
// Owns the connector; does not own the reactor or the handler. Call only
// from the reactor's thread.
#pragma once

#include "IPC/IPC_AceConnector.h"
#include "framework/Vsk_Socket.h"

#include <ace/Event_Handler.h>

#include <chrono>

class ACE_Reactor;
class IPC_AceReactorImpl;

class IPC_AceBinding {
public:
    // Where the records of the owning class come from.
    struct Names {
        const char* file;
        const char* select;
        const char* error;
        const char* open;
    };

    // `handler` is the owning object's ACE_Event_Handler side; no reactor
    // call is made.
    IPC_AceBinding(ACE_Event_Handler* handler, ACE_Reactor* reactor, const Names& names);
    // Drops the connector; withdraws a notification that may still be
    // waiting (only an object never closed since has one).
    virtual ~IPC_AceBinding();
    IPC_AceBinding(const IPC_AceBinding&) = delete;
    IPC_AceBinding& operator=(const IPC_AceBinding&) = delete;

    // Replaces the reactor's interest in `fd` by `conditions`. A refused
    // registration that the transmission needs is reported later through
    // HandleRefusalReport().
    void ApplySelect(SOCKET fd, unsigned short conditions);

    // A handle_output() has come for `handle`; false when it is a
    // notification for a connection closed since, which must not reach
    // NetEvent(). `hasSocket`: what HasSocket() answers, given by the
    // transmission so that no virtual call is made for it.
    bool TakeOutputEvent(ACE_HANDLE handle, bool hasSocket);

    // One handle_input() or handle_output() call, from the reactor's upcall
    // to the answer it gets. An answer of -1 to an upcall made through a
    // registration (not a notification) makes the reactor drop the
    // callback's mask (READ_MASK for input, WRITE_MASK for output); the
    // binding notes it, so that a close made afterwards does not take the
    // removal that finds nothing as a failure. The object may be destroyed
    // inside the event: then nothing is noted.
    class Event {
    public:
        Event(IPC_AceBinding& binding, ACE_HANDLE handle, ACE_Reactor_Mask mask);
        ~Event();
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        // What the upcall answers, `result`, passed on unchanged.
        int Answer(int result);

    private:
        friend class IPC_AceBinding;
        IPC_AceBinding* binding;  // none once the binding is gone
        Event* const outer;
        const ACE_HANDLE handle;
        const ACE_Reactor_Mask mask;
    };

    // The report of a refused registration has arrived: true when it is to
    // be delivered, with the code already in the register; the caller then
    // calls its Error() as the last thing it does.
    bool TakeRefusalReport();

    // A refused registration has been reported since the connection was
    // attached: output the transmission waits for may never come.
    bool RegistrationRefused() const { return registrationRefused; }

    // The binding's part of Error(): drops the connector, clears `connected`
    // and describes the register's code in one record.
    void DescribeError();

    // The close steps around the transmission's own close: before it, drop
    // the connector and clear both flags; after it, withdraw every waiting
    // notification.
    void PrepareClose();
    void FinishClose();

    int OpenConnection(const char* service);
    int OpenConnection(const wchar_t* service);
    int Connect(int address, int port);
    // The connector's socket is up: Attach() it and flag the connection.
    void AttachConnectorSocket(SOCKET sock);

    // A limit for the blocking attempts of the connectors created from now
    // on; 0 means none.
    void SetConnectTimeout(std::chrono::milliseconds limit) { connectTimeout = limit; }

protected:
    // A new connector whose callbacks go to the transmission.
    virtual IPC_InetConnector* NewConnector() = 0;
    // The transmission's SetSock(), called when an attempt's socket is up;
    // answers what SetSock() answers.
    virtual int Attach(SOCKET sock) = 0;
    // Whether the transmission has a socket attached; calls nothing.
    virtual bool HasSocket() const = 0;

private:
    // What one reactor call answered, with errno taken right after it.
    struct Outcome {
        int result;
        int error;
    };
    Outcome remove_all(ACE_HANDLE handle);
    Outcome register_for(ACE_HANDLE handle, ACE_Reactor_Mask mask);
    bool replace(ACE_HANDLE handle, ACE_Reactor_Mask mask, Outcome& registration);
    Outcome post_output();
    Outcome post_registered_output();
    void report_refusal(int error);
    void drop_connector();
    void purge_notifications();

    ACE_Event_Handler* const handler;
    ACE_Reactor* const aceReactor;
    // The library's own implementation behind a reactor that forwards to it
    // unchanged, called directly; null for any other reactor.
    IPC_AceReactorImpl* const engine;
    // The engine's record of `recordHandle`, kept between Selects: null until
    // the engine has one.
    void* record = nullptr;
    ACE_HANDLE recordHandle = ACE_INVALID_HANDLE;
    const Names names;
    bool connected = false;
    IPC_InetConnector* connector = nullptr;
    bool outputRequested = false;
    // Notifications posted and neither delivered nor withdrawn yet.
    unsigned pendingNotifications = 0;
    // The handle this object's last accepted registration was made for,
    // ACE_INVALID_HANDLE when none is in force, and the part of its mask the
    // reactor still holds (a -1 answer drops part of it).
    ACE_HANDLE registeredHandle = ACE_INVALID_HANDLE;
    ACE_Reactor_Mask registeredMask = 0;
    // The innermost event being dispatched, told when the binding goes.
    Event* event = nullptr;
    // A report of a refused registration is waiting in the reactor, for
    // errno `refusedErrno`.
    bool refusalPosted = false;
    int refusedErrno = 0;
    bool registrationRefused = false;
    std::chrono::milliseconds connectTimeout{0};
};

// Inline: every upcall passes through them.
inline bool IPC_AceBinding::TakeOutputEvent(ACE_HANDLE handle, bool hasSocket)
{
    // A notification comes with ACE_INVALID_HANDLE. One that finds no socket
    // was posted for a connection closed since without a full close
    // (CloseSocket() alone): it is stale, and reporting it would record a
    // failure and call Error() for nothing.
    if (handle != ACE_INVALID_HANDLE)
        return true;
    if (pendingNotifications != 0)
        --pendingNotifications;
    return hasSocket;
}

inline IPC_AceBinding::Event::Event(IPC_AceBinding& b, ACE_HANDLE h, ACE_Reactor_Mask m)
    : binding(&b), outer(b.event), handle(h), mask(m)
{
    b.event = this;
}

inline IPC_AceBinding::Event::~Event()
{
    if (binding != nullptr)
        binding->event = outer;
}

inline int IPC_AceBinding::Event::Answer(int result)
{
    // The reactor drops on any negative answer. A notification
    // (ACE_INVALID_HANDLE) has no registration to drop, and one removed
    // inside the event (a close) is no longer noted.
    if (result < 0 && binding != nullptr && handle != ACE_INVALID_HANDLE &&
        handle == binding->registeredHandle) {
        binding->registeredMask &= ~mask;
        if (binding->registeredMask == 0)
            binding->registeredHandle = ACE_INVALID_HANDLE;
    }
    return result;
}

// The binding of one transmission class, which makes it a friend so that the
// binding reads its transfer state.
template <class Transmission>
class IPC_AceBindingOf final : public IPC_AceBinding {
public:
    IPC_AceBindingOf(Transmission& transmission, ACE_Reactor* reactor, const Names& names)
        : IPC_AceBinding(static_cast<ACE_Event_Handler*>(&transmission), reactor, names), owner(transmission)
    {
    }

protected:
    IPC_InetConnector* NewConnector() override
    {
        auto* connector = new IPC_AceConnector<Transmission>();
        connector->SetOwner(&owner);
        return connector;
    }
    // The transmission's own SetSock(); a class whose SetSock() takes another
    // handle type specializes it.
    int Attach(SOCKET sock) override { return owner.SetSock(sock); }
    bool HasSocket() const override { return (owner.transferState & Transmission::LL_NO_SOCKET) == 0; }

private:
    Transmission& owner;
};
