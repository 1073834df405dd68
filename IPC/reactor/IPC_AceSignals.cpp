/*
 * Keeps one handler per signal number and holds the event loop's claim on a signal only while its
 * slot is filled. The loop calls dispatch(), which looks the handler up at that moment, so
 * replacing a handler leaves the claim as it is. A handler that returns -1 is taken out through
 * Remove(), as on explicit removal and destruction.
 */
#include "IPC/reactor/IPC_AceSignals.h"

#include "framework/Vsk_EventLoop.h"

#include <cerrno>
#include <csignal>

namespace {

bool inRange(int signum)
{
    return signum > 0 && signum < NSIG;
}

}  // namespace

IPC_AceSignals::IPC_AceSignals(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls)
    : loop_(loop), upcalls_(upcalls), handlers_(NSIG, nullptr)
{
}

IPC_AceSignals::~IPC_AceSignals()
{
    RemoveAll();
}

int IPC_AceSignals::Register(int signum, ACE_Event_Handler* eh, ACE_Event_Handler** old)
{
    if (eh == nullptr || !inRange(signum)) {
        errno = EINVAL;
        return -1;
    }
    ACE_Event_Handler*& slot = handlers_[static_cast<std::size_t>(signum)];
    // Only an empty slot needs the claim. If it fails, the slot and the reference counts are still
    // untouched.
    if (slot == nullptr && loop_.OnSignal(signum, [this](int s) { dispatch(s); }) != 0)
        return -1;
    ACE_Event_Handler* const previous = slot;
    // Added before the previous one's is removed: registering the same handler again takes a count
    // of 1 to 2 and back, never to 0.
    if (IPC_AceUpcalls::CountsReferences(eh))
        eh->add_reference();
    slot = eh;
    if (old != nullptr)
        *old = previous;
    if (previous != nullptr && IPC_AceUpcalls::CountsReferences(previous))
        previous->remove_reference();
    return 0;
}

int IPC_AceSignals::Remove(int signum)
{
    if (!inRange(signum)) {
        errno = EINVAL;
        return -1;
    }
    ACE_Event_Handler*& slot = handlers_[static_cast<std::size_t>(signum)];
    ACE_Event_Handler* const eh = slot;
    if (eh == nullptr)
        return 0;
    loop_.OnSignal(signum, nullptr);
    // Emptied before handle_close, so that a registration made from within it finds a free slot
    // and claims the signal anew.
    slot = nullptr;
    eh->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::SIGNAL_MASK);
    if (IPC_AceUpcalls::CountsReferences(eh))
        eh->remove_reference();
    return 0;
}

int IPC_AceSignals::Handler(int signum, ACE_Event_Handler** eh) const
{
    ACE_Event_Handler* h = inRange(signum) ? handlers_[static_cast<std::size_t>(signum)] : nullptr;
    if (h == nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (eh != nullptr)
        *eh = h;
    return 0;
}

void IPC_AceSignals::RemoveAll()
{
    for (int signum = 1; signum < NSIG; ++signum)
        Remove(signum);
}

void IPC_AceSignals::dispatch(int signum)
{
    ACE_Event_Handler* eh = handlers_[static_cast<std::size_t>(signum)];
    if (eh == nullptr)
        return;
    // The extra reference keeps a counted handler alive when handle_signal removes or replaces it,
    // which drops the registration's own.
    const bool counted = IPC_AceUpcalls::CountsReferences(eh);
    if (counted)
        eh->add_reference();
    int result;
    {
        const IPC_AceUpcalls::Scope scope(upcalls_);
        // The engine's signalfd has the siginfo; ACE's handlers expect it
        // only from a signal handler, so none is passed, as ACE allows.
        result = eh->handle_signal(signum, nullptr, nullptr);
    }
    // -1: removed and closed, as ACE does, unless the upcall has already
    // put another handler in its place.
    if (result == -1 && handlers_[static_cast<std::size_t>(signum)] == eh)
        Remove(signum);
    if (counted)
        eh->remove_reference();
}
