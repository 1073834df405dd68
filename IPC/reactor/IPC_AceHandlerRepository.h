// IPC_AceHandlerRepository: IPC_AceReactorImpl's handlers by handle, their
// masks and suspension, and the listeners through which the engine reports
// their handles (see IPC_AceReactor.h for the contract). Internal; not
// installed.
//
// One Slot per handle number holds the handler, its interest and its port
// (the engine's listener); slots are made once per number and reused. A
// change of interest is recorded and given to the engine by ApplyChanges(),
// just before the wait, except a handle the engine does not watch yet,
// which is added at once so that a refusal is known at once.
//
// Holds a reference for each handler bound that counts references. Does not
// own the handlers, their handles or the engine. Call only from the owner
// thread.
#pragma once

#include "IPC/reactor/IPC_AceNotificationQueue.h"
#include "IPC/reactor/IPC_AceUpcalls.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"

#include <ace/Event_Handler.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class IPC_AceHandlerRepository {
public:
    // notifications: what is asked before output is asked of the kernel.
    IPC_AceHandlerRepository(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls,
                             const IPC_AceNotificationQueue& notifications);
    ~IPC_AceHandlerRepository();
    IPC_AceHandlerRepository(const IPC_AceHandlerRepository&) = delete;
    IPC_AceHandlerRepository& operator=(const IPC_AceHandlerRepository&) = delete;

    // As ACE_Reactor's register_handler, remove_handler, suspend_handler /
    // resume_handler, mask_ops, find_handler and handler, by handle.
    int Register(ACE_HANDLE handle, ACE_Event_Handler* handler, ACE_Reactor_Mask mask);
    int Remove(ACE_HANDLE handle, ACE_Reactor_Mask mask);
    int Suspend(ACE_HANDLE handle, bool suspend);
    void SuspendAll(bool suspend);
    int MaskOps(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops);
    ACE_Event_Handler* Find(ACE_HANDLE handle);
    int Handler(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** handler);

    // Gives the engine the net difference of the changes recorded since the
    // last call.
    void ApplyChanges();

    // Removes every handler, calling handle_close with its mask.
    void CloseAll();

    // Handle numbers with a slot so far.
    std::size_t Slots() const { return slots_.size(); }

private:
    struct Slot;

    // What the engine reports a handle's events to. A watch that must be
    // made afresh (output newly wanted, or what may be a new socket under
    // the same number) is asked of the engine with WatchAfresh.
    struct Port : Vsk_Listener {
        int NetEvent(SOCKET fd, unsigned short condition) override;
        Slot* slot = nullptr;
    };

    // One handle number: made once per number and reused.
    struct Slot {
        Slot(IPC_AceHandlerRepository& r, ACE_HANDLE h);

        IPC_AceHandlerRepository& repository;
        const ACE_HANDLE handle;
        Port port;
        bool afresh = false;                   // the next watch is made afresh
        ACE_Event_Handler* handler = nullptr;  // null while unbound
        ACE_Event_Handler* last = nullptr;     // handler of the latest binding
        unsigned interest = 0;                 // Vsk_Listener IN / OUT
        unsigned watched = 0;                  // what the engine was last told
        bool suspended = false;
        bool dirty = false;           // a change waits for ApplyChanges()
        std::uint64_t binding = 0;    // changes with every new handler bound
        std::uint64_t unboundAt = 0;  // upcalls begun when the latest binding ended
    };

    Slot* slot_of(ACE_HANDLE handle, bool create);
    Slot* bound(ACE_HANDLE handle);
    int apply(Slot& slot, bool rebound = false);
    int change_interest(Slot& slot, unsigned interest);
    int bind(Slot& slot, ACE_Event_Handler* eh, unsigned conditions);
    void unbind(Slot& slot, bool counted);
    int dispatch_io(Slot& slot, unsigned short condition);

    Vsk_EventLoop& loop_;
    IPC_AceUpcalls& upcalls_;
    const IPC_AceNotificationQueue& notifications_;
    std::vector<std::unique_ptr<Slot>> slots_;  // by handle number
    std::vector<ACE_HANDLE> dirty_;             // slots whose change waits for ApplyChanges()
    std::vector<ACE_HANDLE> postponed_;         // ApplyChanges(): still waiting
    std::vector<ACE_Event_Handler*> notified_;  // ApplyChanges(): handlers awaiting a write notification
};
