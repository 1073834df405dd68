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

#include <cerrno>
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
    // resume_handler, mask_ops, find_handler and handler, by handle. The
    // first two are inline: the reactor binding makes them on every Select.
    int Register(ACE_HANDLE handle, ACE_Event_Handler* handler, ACE_Reactor_Mask mask)
    {
        return RegisterAt(existing(handle), handle, handler, mask);
    }
    int Remove(ACE_HANDLE handle, ACE_Reactor_Mask mask) { return RemoveAt(existing(handle), handle, mask); }

    // One handle number's record; made once per number, it stays where it
    // is until the repository goes, so a caller may keep its address.
    struct Slot;
    // The record of `handle`, or null while it has none yet.
    Slot* Existing(ACE_HANDLE handle) const { return existing(handle); }
    // Register() and Remove() given Existing(handle); the registration is
    // forced inline, as the compiler would keep it a call on the binding's
    // path, which makes it twice a message on a receiving socket.
    [[gnu::always_inline]] inline int RegisterAt(Slot* slot, ACE_HANDLE handle, ACE_Event_Handler* handler,
                                                 ACE_Reactor_Mask mask);
    inline int RemoveAt(Slot* slot, ACE_HANDLE handle, ACE_Reactor_Mask mask);
    // RemoveAt(slot, handle, ALL_EVENTS_MASK) and then RegisterAt(slot, handle,
    // eh, mask), for the handler bound at `slot`, told by a caller who knows
    // that its handle_close does nothing: the state both leave, without ending
    // the binding and starting it again in between. Applies only within an
    // upcall, to a handler that counted no references when bound (the two
    // calls change no reference then); false, with nothing done, otherwise.
    // True with the registration's answer in `result` (errno set on -1).
    inline bool ReplaceAt(Slot* slot, ACE_Event_Handler* eh, ACE_Reactor_Mask mask, int& result);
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

    // The engine's conditions a reactor mask stands for, as the select
    // reactor reads it (CONNECT_MASK watches both).
    static unsigned ConditionsOf(ACE_Reactor_Mask mask)
    {
        constexpr ACE_Reactor_Mask input =
            ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::CONNECT_MASK;
        constexpr ACE_Reactor_Mask output = ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK;
        return ((mask & input) ? Vsk_Listener::IN : 0u) | ((mask & output) ? Vsk_Listener::OUT : 0u);
    }
    // errno = code, -1.
    static int Fail(int code);

private:
    // What the engine reports a handle's events to. A watch that must be
    // made afresh (output newly wanted, or what may be a new socket under
    // the same number) is asked of the engine with WatchAfresh.
    struct Port : Vsk_Listener {
        int NetEvent(SOCKET fd, unsigned short condition) override;
        Slot* slot = nullptr;
    };

public:
    // One handle number: made once per number and reused.
    struct Slot {
        Slot(IPC_AceHandlerRepository& r, ACE_HANDLE h);

        IPC_AceHandlerRepository& repository;
        const ACE_HANDLE handle;
        Port port;
        bool afresh = false;                   // the next watch is made afresh
        ACE_Event_Handler* handler = nullptr;  // null while unbound
        ACE_Event_Handler* last = nullptr;     // handler of the latest binding
        bool counted = false;                  // the handler counted references when bound
        unsigned interest = 0;                 // Vsk_Listener IN / OUT
        unsigned watched = 0;                  // what the engine was last told
        bool suspended = false;
        bool dirty = false;           // a change waits for ApplyChanges()
        std::uint64_t binding = 0;    // changes with every new handler bound
        std::uint64_t unboundAt = 0;  // upcalls begun when the latest binding ended
    };

private:
    // The slot of a number that has one, or null; no growth, no kernel call.
    Slot* existing(ACE_HANDLE handle) const
    {
        const std::size_t n = static_cast<std::size_t>(handle);
        return handle >= 0 && n < slots_.size() ? slots_[n].get() : nullptr;
    }
    Slot* slot_of(ACE_HANDLE handle, bool create);
    Slot* bound(ACE_HANDLE handle) const
    {
        Slot* s = existing(handle);
        return s != nullptr && s->handler != nullptr ? s : nullptr;
    }
    inline int apply(Slot& slot, bool rebound = false);
    int watch_now(Slot& slot, unsigned wanted);
    void note_dirty(Slot& slot);
    int change_interest(Slot& slot, unsigned interest);
    inline int bind(Slot& slot, ACE_Event_Handler* eh, unsigned conditions);
    void end_watch(Slot& slot);
    int refuse_binding(Slot& slot);
    int register_more(Slot& slot, ACE_Event_Handler* eh, ACE_Reactor_Mask mask);
    inline void unbind(Slot& slot, bool counted);
    int dispatch_io(Slot& slot, unsigned short condition);

    Vsk_EventLoop& loop_;
    IPC_AceUpcalls& upcalls_;
    const IPC_AceNotificationQueue& notifications_;
    std::vector<std::unique_ptr<Slot>> slots_;  // by handle number
    std::vector<ACE_HANDLE> dirty_;             // slots whose change waits for ApplyChanges()
    std::vector<ACE_HANDLE> postponed_;         // ApplyChanges(): still waiting
    std::vector<ACE_Event_Handler*> notified_;  // ApplyChanges(): handlers awaiting a write notification
};

// A handle the engine does not watch yet is added at once, so that a refusal
// is known at once. Every other change waits for ApplyChanges(), so that a
// removal and a registration of the same handle in one round (what the
// binding does on every Select) reach the engine as their net difference,
// and an event already reported for the handle is not withdrawn under it.
int IPC_AceHandlerRepository::apply(Slot& slot, bool rebound)
{
    const unsigned wanted = slot.suspended ? 0 : slot.interest;
    if (slot.watched == 0 && wanted != 0)
        return watch_now(slot, wanted);
    // A handler bound again is told to the engine even when nothing changed
    // here: the number may have been closed through the socket layer since,
    // and the engine then watches the new socket afresh.
    if ((wanted != slot.watched || rebound) && !slot.dirty)
        note_dirty(slot);
    return 0;
}

int IPC_AceHandlerRepository::bind(Slot& slot, ACE_Event_Handler* eh, unsigned conditions)
{
    // Only the same handler registered again within the upcall that removed
    // it (the binding's Selects) is taken for the same socket. Anything else
    // may be a new socket under a number closed behind the engine's back (an
    // ACE handler closes with ::close in handle_close): the old watch ends
    // now and the new one is made afresh.
    const bool sameSocket = upcalls_.InProgress() && slot.unboundAt == upcalls_.Begun() && slot.last == eh;
    if (!sameSocket && slot.watched != 0)
        end_watch(slot);
    slot.handler = eh;
    slot.last = eh;
    slot.interest = conditions;
    ++slot.binding;
    if (apply(slot, true) != 0)
        return refuse_binding(slot);
    // Read once per binding: the reference taken here is the one its end
    // gives back, and every upcall of the binding holds one the same way.
    slot.counted = IPC_AceUpcalls::CountsReferences(eh);
    if (slot.counted)
        eh->add_reference();
    return 0;
}

void IPC_AceHandlerRepository::unbind(Slot& slot, bool counted)
{
    ACE_Event_Handler* eh = slot.handler;
    slot.handler = nullptr;
    slot.interest = 0;
    slot.suspended = false;
    apply(slot);
    slot.unboundAt = upcalls_.Begun();
    if (counted)
        eh->remove_reference();
}

int IPC_AceHandlerRepository::RegisterAt(Slot* s, ACE_HANDLE handle, ACE_Event_Handler* eh, ACE_Reactor_Mask mask)
{
    if (eh == nullptr || handle == ACE_INVALID_HANDLE)
        return Fail(EINVAL);
    if (mask & ACE_Event_Handler::EXCEPT_MASK)
        return Fail(ENOTSUP);
    const unsigned conditions = ConditionsOf(mask);
    if (conditions == 0)
        return Fail(EINVAL);
    if (s == nullptr && (s = slot_of(handle, true)) == nullptr)
        return Fail(EBADF);
    if (s->handler == nullptr)
        return bind(*s, eh, conditions);
    return register_more(*s, eh, mask);
}

int IPC_AceHandlerRepository::RemoveAt(Slot* s, ACE_HANDLE, ACE_Reactor_Mask mask)
{
    if (s == nullptr || s->handler == nullptr)
        return Fail(ENOENT);
    const ACE_HANDLE handle = s->handle;
    ACE_Event_Handler* eh = s->handler;
    const std::uint64_t binding = s->binding;
    // Read before handle_close, which may delete the handler.
    const bool counted = s->counted;
    s->interest &= ~ConditionsOf(mask);
    apply(*s);
    if (!(mask & ACE_Event_Handler::DONT_CALL))
        eh->handle_close(handle, mask);
    // handle_close may have removed or registered the handle again.
    if (s->handler == eh && s->binding == binding && s->interest == 0)
        unbind(*s, counted);
    return 0;
}

bool IPC_AceHandlerRepository::ReplaceAt(Slot* s, ACE_Event_Handler* eh, ACE_Reactor_Mask mask, int& result)
{
    const unsigned conditions = ConditionsOf(mask);
    if (s == nullptr || s->handler != eh || s->counted || !upcalls_.InProgress() ||
        (mask & ACE_Event_Handler::EXCEPT_MASK) || conditions == 0)
        return false;
    // What unbind() leaves, then bind() for the same socket (the same handler
    // within the upcall that removed it): the old watch goes on.
    s->suspended = false;
    s->unboundAt = upcalls_.Begun();
    s->interest = conditions;
    ++s->binding;
    // apply() of the removal and of the new binding in one: a watch is made
    // now when none stands, else the binding is told to the engine later.
    if (s->watched == 0) {
        if (watch_now(*s, conditions) != 0) {
            result = refuse_binding(*s);
            return true;
        }
    } else if (!s->dirty) {
        note_dirty(*s);
    }
    s->counted = IPC_AceUpcalls::CountsReferences(eh);
    if (s->counted)
        eh->add_reference();
    result = 0;
    return true;
}
