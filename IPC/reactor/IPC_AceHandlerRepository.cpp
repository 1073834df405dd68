/*
 * Ties ACE event handlers to the handles they watch on top of a Vsk_EventLoop. Registration,
 * removal, suspension and mask changes all edit a slot's state and end in apply(), which either
 * watches the handle at once or leaves it in dirty_ for ApplyChanges(). Events come back through
 * the slot's port to dispatch_io(), which makes the upcall and turns a negative answer into a
 * removal. Because an upcall may remove, rebind or delete its handler, code that continues after
 * one compares the handler pointer and the binding number before acting.
 */
#include "IPC/reactor/IPC_AceHandlerRepository.h"

#include <ace/Reactor.h>

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>

namespace {

// Not an exact inverse of ConditionsOf(): a handler registered with ACCEPT_MASK reads back as
// READ_MASK, and one with CONNECT_MASK as READ_MASK | WRITE_MASK.
ACE_Reactor_Mask mask_of(unsigned conditions)
{
    ACE_Reactor_Mask m = 0;
    if (conditions & Vsk_Listener::IN)
        m |= ACE_Event_Handler::READ_MASK;
    if (conditions & Vsk_Listener::OUT)
        m |= ACE_Event_Handler::WRITE_MASK;
    return m;
}

// Holds a reference across an upcall when the handler counts them.
class UpcallGuard {
public:
    // For an uncounted handler the pointer is dropped here, so the destructor never touches an
    // object that may have deleted itself during the upcall.
    UpcallGuard(ACE_Event_Handler* eh, bool counted) : eh_(counted ? eh : nullptr)
    {
        if (eh_ != nullptr)
            eh_->add_reference();
    }
    ~UpcallGuard()
    {
        if (eh_ != nullptr)
            eh_->remove_reference();
    }
    UpcallGuard(const UpcallGuard&) = delete;
    UpcallGuard& operator=(const UpcallGuard&) = delete;

private:
    ACE_Event_Handler* eh_;
};

}  // namespace

int IPC_AceHandlerRepository::Fail(int code)
{
    errno = code;
    return -1;
}

IPC_AceHandlerRepository::IPC_AceHandlerRepository(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls,
                                                   const IPC_AceNotificationQueue& notifications)
    : loop_(loop), upcalls_(upcalls), notifications_(notifications)
{
}

// Calls no handle_close and gives back no reference; CloseAll() does both and has to come first if
// handlers are still bound.
IPC_AceHandlerRepository::~IPC_AceHandlerRepository() = default;

IPC_AceHandlerRepository::Slot::Slot(IPC_AceHandlerRepository& r, ACE_HANDLE h) : repository(r), handle(h)
{
    // The port keeps the slot's address, so a slot must never move; slots_ therefore holds
    // pointers, and growing it moves only those.
    port.slot = this;
}

IPC_AceHandlerRepository::Slot* IPC_AceHandlerRepository::slot_of(ACE_HANDLE handle, bool create)
{
    if (Slot* s = existing(handle))
        return s;
    if (!create || handle < 0)
        return nullptr;
    const std::size_t n = static_cast<std::size_t>(handle);
    if (n >= slots_.size()) {
        // No descriptor can be this number: refuse before growing the table.
        rlimit limit{};
        // With a soft limit of 1024, handle 1023 gets a slot and 1024 is refused. When the limit
        // is infinite or can't be read, the table grows to whatever number is given.
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && n >= limit.rlim_cur)
            return nullptr;
        slots_.resize(n + 1);
    }
    slots_[n] = std::make_unique<Slot>(*this, handle);
    return slots_[n].get();
}

// The first interest in a handle the engine does not watch yet.
int IPC_AceHandlerRepository::watch_now(Slot& slot, unsigned wanted)
{
    const SOCKET fd = static_cast<SOCKET>(slot.handle);
    const unsigned short conditions = static_cast<unsigned short>(wanted);
    const int watched =
        slot.afresh ? loop_.WatchAfresh(&slot.port, fd, conditions) : loop_.Watch(&slot.port, fd, conditions);
    // A refusal leaves `watched` at 0 and `afresh` as it was, so the next attempt takes the same
    // path again.
    if (watched != 0)
        return -1;
    slot.afresh = false;
    slot.watched = wanted;
    return 0;
}

void IPC_AceHandlerRepository::note_dirty(Slot& slot)
{
    // Callers test `dirty` first, which keeps a handle from being queued twice.
    slot.dirty = true;
    dirty_.push_back(slot.handle);
}

// Sets the slot's interest, and puts the previous one back when the engine
// refuses the handle.
int IPC_AceHandlerRepository::change_interest(Slot& slot, unsigned interest)
{
    const unsigned previous = slot.interest;
    slot.interest = interest;
    // apply() fails only through watch_now(), that is, when nothing was watched, so restoring the
    // interest is all there is to undo.
    if (apply(slot) != 0) {
        const int saved = errno;
        slot.interest = previous;
        errno = saved;
        return -1;
    }
    return 0;
}

// Output newly wanted is asked of the kernel through a watch made afresh:
// on the watch that goes on the engine would answer it without the kernel,
// and an ACE handler is called for output only when its handle is writable.
// While a write notification for the handler still waits, the kernel is not
// asked yet: that notification calls handle_output first, and a transfer it
// completes withdraws the output again (the binding asks for output with
// both a registration and a notification on every send).
void IPC_AceHandlerRepository::ApplyChanges()
{
    if (dirty_.empty())
        return;
    bool notifiedKnown = false;
    auto awaitsNotification = [&](ACE_Event_Handler* eh) {
        // The queue is asked at most once per call, and only if some slot newly wants output. The
        // binary search below needs notified_ in ascending order.
        if (!notifiedKnown) {
            notifiedKnown = true;
            notifications_.AwaitingOutput(notified_);
        }
        return std::binary_search(notified_.begin(), notified_.end(), eh);
    };
    postponed_.clear();
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
        Slot& slot = *slots_[static_cast<std::size_t>(dirty_[i])];
        const unsigned wanted = slot.suspended ? 0 : slot.interest;
        const SOCKET fd = static_cast<SOCKET>(slot.handle);
        // With IN watched and IN | OUT wanted this is true and the whole watch is made afresh;
        // with IN | OUT already watched, a plain Watch() is enough.
        const bool outputNew = (wanted & Vsk_Listener::OUT) && !(slot.watched & Vsk_Listener::OUT);
        if (outputNew && slot.handler != nullptr && awaitsNotification(slot.handler)) {
            // The slot stays dirty and `watched` keeps its old value, so further changes meanwhile
            // aren't queued again and the next call compares anew. A change of input made along
            // with the output waits too.
            postponed_.push_back(slot.handle);
            continue;
        }
        slot.dirty = false;
        // When nothing is wanted there is no watch to make, and `afresh` stays set for the next
        // one.
        if (outputNew || (slot.afresh && wanted != 0)) {
            loop_.WatchAfresh(&slot.port, fd, static_cast<unsigned short>(wanted));
            slot.afresh = false;
        } else {
            loop_.Watch(&slot.port, fd, static_cast<unsigned short>(wanted));
        }
        slot.watched = wanted;
    }
    // The postponed handles become the next call's list, and the two vectors trade storage instead
    // of allocating anew.
    dirty_.swap(postponed_);
}

void IPC_AceHandlerRepository::end_watch(Slot& slot)
{
    loop_.Watch(&slot.port, static_cast<SOCKET>(slot.handle), 0);
    // Zero sends the next apply() that wants something to watch_now(), where `afresh` selects
    // WatchAfresh().
    slot.watched = 0;
    slot.afresh = true;
}

int IPC_AceHandlerRepository::refuse_binding(Slot& slot)
{
    const int saved = errno;
    // No reference has been taken for the refused binding at this point, so none is given back.
    slot.handler = nullptr;
    slot.interest = 0;
    errno = saved;
    return -1;
}

int IPC_AceHandlerRepository::register_more(Slot& slot, ACE_Event_Handler* eh, ACE_Reactor_Mask mask)
{
    // A handle has one handler at a time. The same handler adds to its interest: IN registered
    // again with WRITE_MASK gives IN | OUT, under the same binding number and without another
    // reference.
    if (slot.handler != eh)
        return Fail(EEXIST);
    return change_interest(slot, slot.interest | ConditionsOf(mask));
}

int IPC_AceHandlerRepository::Suspend(ACE_HANDLE handle, bool suspend)
{
    Slot* s = bound(handle);
    if (s == nullptr)
        return Fail(ENOENT);
    // The interest itself is kept, so resuming restores it, including changes made while
    // suspended. Until ApplyChanges() runs the engine may still report events, which dispatch_io()
    // drops.
    s->suspended = suspend;
    return apply(*s);
}

void IPC_AceHandlerRepository::SuspendAll(bool suspend)
{
    for (auto& s : slots_)
        if (s != nullptr && s->handler != nullptr)
            Suspend(s->handle, suspend);
}

int IPC_AceHandlerRepository::MaskOps(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops)
{
    Slot* s = bound(handle);
    if (s == nullptr)
        return Fail(ENOENT);
    // Success answers the mask before the change: with IN set, ADD_MASK of WRITE_MASK leaves IN |
    // OUT and returns READ_MASK. Unlike Remove(), clearing the last condition leaves the handler
    // bound.
    const unsigned previous = s->interest;
    unsigned interest;
    switch (ops) {
    case ACE_Reactor::GET_MASK:
        return static_cast<int>(mask_of(previous));
    case ACE_Reactor::SET_MASK:
        if (mask & ACE_Event_Handler::EXCEPT_MASK)
            return Fail(ENOTSUP);
        interest = ConditionsOf(mask);
        break;
    case ACE_Reactor::ADD_MASK:
        if (mask & ACE_Event_Handler::EXCEPT_MASK)
            return Fail(ENOTSUP);
        interest = previous | ConditionsOf(mask);
        break;
    case ACE_Reactor::CLR_MASK:
        interest = previous & ~ConditionsOf(mask);
        break;
    default:
        return Fail(EINVAL);
    }
    if (change_interest(*s, interest) != 0)
        return -1;
    return static_cast<int>(mask_of(previous));
}

ACE_Event_Handler* IPC_AceHandlerRepository::Find(ACE_HANDLE handle)
{
    Slot* s = bound(handle);
    if (s == nullptr)
        return nullptr;
    // The reference is taken for the caller, who must give it back with remove_reference().
    s->handler->add_reference();
    return s->handler;
}

int IPC_AceHandlerRepository::Handler(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** handler)
{
    Slot* s = bound(handle);
    if (s == nullptr)
        return -1;
    // Each direction asked for must be in the interest, so READ_MASK | WRITE_MASK fails for a
    // handler registered for input only. A null `handler` just tests.
    if ((mask & (ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK)) &&
        !(s->interest & Vsk_Listener::IN))
        return -1;
    if ((mask & ACE_Event_Handler::WRITE_MASK) && !(s->interest & Vsk_Listener::OUT))
        return -1;
    if (mask & ACE_Event_Handler::EXCEPT_MASK)
        return -1;
    if (handler != nullptr) {
        *handler = s->handler;
        s->handler->add_reference();
    }
    return 0;
}

void IPC_AceHandlerRepository::CloseAll()
{
    // Every handler hears of its end, as ACE's reactors do on close.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot* s = slots_[i].get();
        if (s == nullptr || s->handler == nullptr)
            continue;
        ACE_Event_Handler* eh = s->handler;
        // Read before handle_close, after which the handler may no longer exist.
        const bool counted = s->counted;
        const std::uint64_t binding = s->binding;
        const ACE_Reactor_Mask mask = mask_of(s->interest);
        s->interest = 0;
        apply(*s);
        eh->handle_close(s->handle, mask);
        // If handle_close unbound the slot or bound it anew, that newer state stands.
        if (s->handler == eh && s->binding == binding)
            unbind(*s, counted);
    }
}

int IPC_AceHandlerRepository::Port::NetEvent(SOCKET, unsigned short condition)
{
    return slot->repository.dispatch_io(*slot, condition);
}

int IPC_AceHandlerRepository::dispatch_io(Slot& slot, unsigned short condition)
{
    ACE_Event_Handler* eh = slot.handler;
    const unsigned wanted = condition & Vsk_Listener::INOUT;
    // The engine may report a condition that was withdrawn after ApplyChanges() last ran; such an
    // event ends here.
    if (eh == nullptr || slot.suspended || !(slot.interest & wanted))
        return 0;
    // The pointer alone can't show that the callback removed and registered the same handler. If
    // the number went from 7 to 8 meanwhile, the answer belongs to binding 7 and must not repeat
    // the call or remove binding 8.
    const std::uint64_t binding = slot.binding;
    const bool input = wanted == Vsk_Listener::IN;
    const IPC_AceUpcalls::Scope scope(upcalls_);
    int (ACE_Event_Handler::*callback)(ACE_HANDLE) =
        input ? &ACE_Event_Handler::handle_input : &ACE_Event_Handler::handle_output;
    // Declared after the scope, so it is released first: a handler destroyed by its last reference
    // still goes within the upcall. It also covers the removal below.
    UpcallGuard guard(eh, slot.counted);
    int status;
    // A positive answer asks to be called again, while the registration stands.
    do
        status = (eh->*callback)(slot.handle);
    while (status > 0 && slot.handler == eh && slot.binding == binding && !slot.suspended &&
           (slot.interest & wanted));
    // Only the direction that answered is removed: after -1 from handle_input, a handler with IN |
    // OUT stays bound for output. Remove() calls handle_close with that mask.
    if (status < 0 && slot.handler == eh && slot.binding == binding)
        Remove(slot.handle, input ? ACE_Event_Handler::READ_MASK : ACE_Event_Handler::WRITE_MASK);
    return 0;
}
