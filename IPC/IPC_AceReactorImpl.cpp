/*
 * Implements the ACE reactor interface on a Vsk_EventLoop. Registrations are kept as wanted
 * conditions in a slot per handle; apply_changes() passes them to the engine, whose events come
 * back through a slot's port to dispatch_io(). Notifications wait in a ring that the engine's
 * pre-wait hook empties; those of other threads reach it through a locked list and a posted task.
 * Timers are one-shot engine timers looked up by id. Upcalls may remove, register or delete
 * handlers, so whatever is needed after one is copied before it or checked again.
 */
#include "IPC/IPC_AceReactorImpl.h"

#include <ace/Event_Handler.h>
#include <ace/Handle_Set.h>
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

// CONNECT_MASK stands in both groups, so registering it watches input and output, and removing it
// withdraws both.
constexpr ACE_Reactor_Mask kInputMasks =
    ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::CONNECT_MASK;
constexpr ACE_Reactor_Mask kOutputMasks = ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK;

// The engine's conditions a reactor mask stands for, as the select reactor
// reads it (CONNECT_MASK watches both).
unsigned conditions_of(ACE_Reactor_Mask mask)
{
    // Masks outside both groups, such as TIMER_MASK, add nothing; register_i() treats a result of
    // 0 as an invalid request.
    unsigned c = 0;
    if (mask & kInputMasks)
        c |= Vsk_Listener::IN;
    if (mask & kOutputMasks)
        c |= Vsk_Listener::OUT;
    return c;
}

// Coarser than what was registered: ACCEPT_MASK comes back as READ_MASK, and CONNECT_MASK as
// READ_MASK | WRITE_MASK, both in the answers of mask_ops() and in what close() passes to
// handle_close().
ACE_Reactor_Mask mask_of(unsigned conditions)
{
    ACE_Reactor_Mask m = 0;
    if (conditions & Vsk_Listener::IN)
        m |= ACE_Event_Handler::READ_MASK;
    if (conditions & Vsk_Listener::OUT)
        m |= ACE_Event_Handler::WRITE_MASK;
    return m;
}

// Code that makes an upcall reads this before it and keeps the answer, because the upcall may
// delete a handler that does not count references.
bool refcounted(const ACE_Event_Handler* eh)
{
    return const_cast<ACE_Event_Handler*>(eh)->reference_counting_policy().value() ==
           ACE_Event_Handler::Reference_Counting_Policy::ENABLED;
}

// Holds a reference across an upcall when the handler counts them.
class UpcallGuard {
public:
    // An uncounted handler is stored as null, so the destructor does not touch an object that its
    // own upcall may have deleted.
    explicit UpcallGuard(ACE_Event_Handler* eh) : eh_(refcounted(eh) ? eh : nullptr)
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

int not_supported()
{
    errno = ENOTSUP;
    return -1;
}

std::chrono::microseconds to_micros(const ACE_Time_Value& t)
{
    // The seconds are widened to 64 bits before the multiplication. 2 s and 500000 us give 2500000
    // us.
    return std::chrono::microseconds(static_cast<std::int64_t>(t.sec()) * 1000000 + t.usec());
}

// Never early: a wait is rounded up to the next millisecond.
std::chrono::milliseconds ceil_ms(Clock::duration d)
{
    if (d <= Clock::duration::zero())
        return std::chrono::milliseconds(0);
    // Rounding down would end the wait early: 1.2 ms left becomes a wait of 2 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

constexpr int kTimerIndexBits = 32;

// The generation fills the upper 32 bits and the index the lower: index 3 of generation 2 gives 2
// * 4294967296 + 3 = 8589934595. This relies on a 64-bit long.
long timer_id(std::uint32_t index, std::uint32_t generation)
{
    return static_cast<long>((static_cast<std::uint64_t>(generation) << kTimerIndexBits) | index);
}

}  // namespace

// ---------------------------------------------------------------------------
// Notification ring

void IPC_AceReactorImpl::NotificationRing::push(const Notification& n)
{
    // A full ring is copied out in queue order and starts again at 0. With 16 entries and head_ at
    // 5, the entries at 5 to 15 and then 0 to 4 land at 0 to 15 of a ring of 32.
    if (count_ == items_.size()) {
        std::vector<Notification> grown(items_.empty() ? 16 : items_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            grown[i] = items_[(head_ + i) % items_.size()];
        items_.swap(grown);
        head_ = 0;
    }
    items_[(head_ + count_) % items_.size()] = n;
    ++count_;
}

// The ring must not be empty: callers test empty() first, and without storage the modulo would
// divide by zero.
IPC_AceReactorImpl::Notification IPC_AceReactorImpl::NotificationRing::pop()
{
    const Notification n = items_[head_];
    head_ = (head_ + 1) % items_.size();
    --count_;
    return n;
}

template <typename Visit>
void IPC_AceReactorImpl::NotificationRing::each(Visit visit) const
{
    for (std::size_t i = 0; i < count_; ++i)
        visit(items_[(head_ + i) % items_.size()]);
}

// Compacts in place and keeps the order. `kept` never passes `i`, so an entry is overwritten only
// after it was read: of three entries with the second dropped, the third moves to the second
// place. `keep` gets the entry itself and may change it.
template <typename Keep>
void IPC_AceReactorImpl::NotificationRing::filter(Keep keep)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        Notification& n = items_[(head_ + i) % items_.size()];
        if (keep(n))
            items_[(head_ + kept++) % items_.size()] = n;
    }
    count_ = kept;
}

// ---------------------------------------------------------------------------
// Construction, ownership

IPC_AceReactorImpl::IPC_AceReactorImpl() : owner_(ACE_OS::thr_self())
{
    // handle_events() does not dispatch notifications itself. This hook does, from inside
    // RunOnce(), so their upcalls are counted with the round's others.
    preWait_ = loop_.AddPreWait([this] { return dispatch_notifications(); });
}

IPC_AceReactorImpl::~IPC_AceReactorImpl()
{
    // Handlers hear of the end while the reactor is still whole. The hook captures `this`, so it
    // is withdrawn before the members are destroyed.
    close();
    loop_.RemovePreWait(preWait_);
}

bool IPC_AceReactorImpl::in_owner_thread() const
{
    return ACE_OS::thr_equal(ACE_OS::thr_self(), owner_.load(std::memory_order_relaxed)) != 0;
}

// Only records flags: the engine exists since construction, and the size is ignored because the
// slot table grows on demand.
int IPC_AceReactorImpl::open(size_t, bool restart, ACE_Sig_Handler* sh, ACE_Timer_Queue* tq, int,
                             ACE_Reactor_Notify* notify)
{
    if (sh != nullptr || tq != nullptr || notify != nullptr)
        return not_supported();
    restart_ = restart;
    initialized_ = true;
    return 0;
}

// Ends handles first, then timers, then notifications, so that a notification made by one of the
// handle_close() calls is dropped too. The loops go by index because handle_close() may register
// or schedule and so grow the tables.
int IPC_AceReactorImpl::close()
{
    // Every handler hears of its end, as ACE's reactors do on close.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot* s = slots_[i].get();
        if (s == nullptr || s->handler == nullptr)
            continue;
        ACE_Event_Handler* eh = s->handler;
        const bool counted = refcounted(eh);
        // Tells this registration from one that handle_close() makes for the same handler and
        // handle; only the old one is unbound below.
        const std::uint64_t binding = s->binding;
        const ACE_Reactor_Mask mask = mask_of(s->interest);
        s->interest = 0;
        apply(*s);
        eh->handle_close(s->handle, mask);
        if (s->handler == eh && s->binding == binding)
            unbind(*s, counted);
    }
    for (std::size_t i = 0; i < timers_.size(); ++i) {
        Timer& t = timers_[i];
        if (t.handler == nullptr)
            continue;
        ACE_Event_Handler* eh = t.handler;
        loop_.CancelTimer(t.engineTimer);
        // Released before the upcall, which may grow timers_ and leave `t` dangling; only the copy
        // `eh` is used afterwards.
        release_timer(t);
        const bool counted = refcounted(eh);
        eh->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK);
        if (counted)
            eh->remove_reference();
    }
    // Brings in what other threads have queued, so that the references notify() took for it are
    // returned as well.
    take_remote_notifications();
    while (!notifications_.empty()) {
        const Notification n = notifications_.pop();
        if (n.handler != nullptr && refcounted(n.handler))
            n.handler->remove_reference();
    }
    // No later round may come, so the recorded removals go to the engine now.
    apply_changes();
    initialized_ = false;
    return 0;
}

int IPC_AceReactorImpl::current_info(ACE_HANDLE, size_t&)
{
    return not_supported();
}

int IPC_AceReactorImpl::set_sig_handler(ACE_Sig_Handler*)
{
    return not_supported();
}

int IPC_AceReactorImpl::timer_queue(ACE_Timer_Queue*)
{
    return not_supported();
}

ACE_Timer_Queue* IPC_AceReactorImpl::timer_queue() const
{
    return nullptr;
}

int IPC_AceReactorImpl::work_pending(const ACE_Time_Value&)
{
    return not_supported();
}

// ---------------------------------------------------------------------------
// Event loop

int IPC_AceReactorImpl::handle_events(ACE_Time_Value* max_wait_time)
{
    // Both refusals come before any waiting and leave *max_wait_time unchanged.
    if (deactivated_.load()) {
        errno = ESHUTDOWN;
        return -1;
    }
    if (!in_owner_thread()) {
        errno = EACCES;
        return -1;
    }
    const Clock::time_point start = Clock::now();
    // Fixed once, so that a wait repeated after a fruitless round uses only the time left.
    const Clock::time_point deadline =
        max_wait_time != nullptr ? start + std::chrono::duration_cast<Clock::duration>(to_micros(*max_wait_time))
                                 : Clock::time_point::max();
    int result = 0;
    for (;;) {
        int timeoutMs = -1;
        if (max_wait_time != nullptr)
            timeoutMs = static_cast<int>(std::min<std::int64_t>(ceil_ms(deadline - Clock::now()).count(), INT32_MAX));
        // Changes and notifications made outside a round take effect before
        // the wait.
        apply_changes();
        // Waiting notifications must not sit out the time-out. A slot that apply_changes() has
        // just postponed has one waiting too, so its output is not held up by a long wait either.
        if (!notifications_.empty())
            timeoutMs = 0;
        // The dispatchers raise upcalls_ for sockets, notifications and timers alike, so the
        // difference across RunOnce() is this round's number: 40 before and 43 after answer 3.
        const unsigned long before = upcalls_;
        const int events = loop_.RunOnce(timeoutMs);
        const int saved = errno;
        const unsigned long made = upcalls_ - before;
        if (made > 0) {
            result = static_cast<int>(std::min<unsigned long>(made, INT32_MAX));
            break;
        }
        if (events > 0) {  // plain-loop listeners on the same engine
            result = events;
            break;
        }
        // An interrupted wait goes on with the time left when restart_ is set; otherwise the
        // caller gets -1 with EINTR.
        if (events < 0 && (saved != EINTR || !restart_)) {
            errno = saved;
            result = -1;
            break;
        }
        // A round without upcalls or events ends the call only on deactivation or at the deadline,
        // and the answer is then 0.
        if (deactivated_.load() || (max_wait_time != nullptr && Clock::now() >= deadline))
            break;
    }
    // Hands the unused time back to the caller, never negative: of 500 ms with 120 ms spent, 380
    // ms remain.
    if (max_wait_time != nullptr) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        *max_wait_time = left.count() > 0 ? ACE_Time_Value(static_cast<time_t>(left.count() / 1000000),
                                                           static_cast<suseconds_t>(left.count() % 1000000))
                                          : ACE_Time_Value::zero;
    }
    return result;
}

int IPC_AceReactorImpl::alertable_handle_events(ACE_Time_Value* max_wait_time)
{
    return handle_events(max_wait_time);
}

int IPC_AceReactorImpl::handle_events(ACE_Time_Value& max_wait_time)
{
    return handle_events(&max_wait_time);
}

int IPC_AceReactorImpl::alertable_handle_events(ACE_Time_Value& max_wait_time)
{
    return handle_events(&max_wait_time);
}

int IPC_AceReactorImpl::deactivated()
{
    return deactivated_.load();
}

void IPC_AceReactorImpl::deactivate(int do_stop)
{
    // Stored before the wake-up, so that the round it ends finds the flag set and handle_events()
    // returns.
    deactivated_.store(do_stop);
    wake();
}

void IPC_AceReactorImpl::wake()
{
    // Any round ends its wait once posted work arrives.
    loop_.Post([] {});
}

void IPC_AceReactorImpl::wakeup_all_threads()
{
    wake();
}

int IPC_AceReactorImpl::owner(ACE_thread_t new_owner, ACE_thread_t* old_owner)
{
    const ACE_thread_t previous = owner_.exchange(new_owner);
    if (old_owner != nullptr)
        *old_owner = previous;
    return 0;
}

int IPC_AceReactorImpl::owner(ACE_thread_t* owner)
{
    *owner = owner_.load();
    return 0;
}

// ---------------------------------------------------------------------------
// Handlers

IPC_AceReactorImpl::Slot* IPC_AceReactorImpl::slot_of(ACE_HANDLE handle, bool create)
{
    if (handle < 0)
        return nullptr;
    const std::size_t n = static_cast<std::size_t>(handle);
    if (n < slots_.size() && slots_[n] != nullptr)
        return slots_[n].get();
    if (!create)
        return nullptr;
    if (n >= slots_.size()) {
        // No descriptor can be this number: refuse before growing the table.
        rlimit limit{};
        // With a limit of 1024, handle 1023 is the largest accepted. A failed query or an
        // unlimited one sets no bound.
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && n >= limit.rlim_cur)
            return nullptr;
        slots_.resize(n + 1);
    }
    // Slots are held by pointer and kept once made: the engine is given the addresses of their
    // ports, which must not move when slots_ grows.
    slots_[n] = std::make_unique<Slot>(*this, handle);
    return slots_[n].get();
}

IPC_AceReactorImpl::Slot::Slot(IPC_AceReactorImpl& r, ACE_HANDLE h) : reactor(r), handle(h)
{
    for (int i = 0; i < 2; ++i) {
        ports[i].slot = this;
        ports[i].index = i;
    }
}

// A handle the engine does not watch yet is added at once, so that a refusal
// is known at once. Every other change waits for the pre-wait hook, so that
// a removal and a registration of the same handle in one round (what the
// binding does on every Select) reach the engine as their net difference,
// and an event already reported for the handle is not withdrawn under it.
int IPC_AceReactorImpl::apply(Slot& slot, bool rebound)
{
    // Suspension hides the interest from the engine without losing it, so resuming arrives at the
    // same value again.
    const unsigned wanted = slot.suspended ? 0 : slot.interest;
    // Only this path can answer -1; callers that changed the slot's interest or handler for a
    // registration undo that change when it does.
    if (slot.watched == 0 && wanted != 0) {
        if (loop_.Watch(&slot.ports[slot.active], static_cast<SOCKET>(slot.handle),
                        static_cast<unsigned short>(wanted)) != 0)
            return -1;
        slot.watched = wanted;
        return 0;
    }
    // A handler bound again is told to the engine even when nothing changed
    // here: the number may have been closed through the socket layer since,
    // and the engine then watches the new socket afresh.
    if ((wanted != slot.watched || rebound) && !slot.dirty) {
        // The flag keeps a handle in the list once, however often it changes before
        // apply_changes() runs. That call reads the slot's latest state, so the steps in between
        // never reach the engine.
        slot.dirty = true;
        dirty_.push_back(slot.handle);
    }
    return 0;
}

// Output newly wanted is asked of the kernel through the slot's other port:
// on the watch that goes on the engine would answer it without the kernel,
// and an ACE handler is called for output only when its handle is writable.
// While a write notification for the handler still waits, the kernel is not
// asked yet: that notification calls handle_output first, and a transfer it
// completes withdraws the output again (the binding asks for output with
// both a registration and a notification on every send).
void IPC_AceReactorImpl::apply_changes()
{
    if (dirty_.empty())
        return;
    // The list of notified handlers is built at most once per call, and only when a bound slot
    // newly wants output. Sorted, it answers each further slot with a binary search.
    bool notifiedKnown = false;
    auto awaitsNotification = [&](ACE_Event_Handler* eh) {
        if (!notifiedKnown) {
            notifiedKnown = true;
            notified_.clear();
            notifications_.each([&](const Notification& n) {
                if (n.handler != nullptr && (n.mask & kOutputMasks))
                    notified_.push_back(n.handler);
            });
            std::sort(notified_.begin(), notified_.end());
        }
        return std::binary_search(notified_.begin(), notified_.end(), eh);
    };
    postponed_.clear();
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
        Slot& slot = *slots_[static_cast<std::size_t>(dirty_[i])];
        const unsigned wanted = slot.suspended ? 0 : slot.interest;
        const SOCKET fd = static_cast<SOCKET>(slot.handle);
        if ((wanted & Vsk_Listener::OUT) && !(slot.watched & Vsk_Listener::OUT)) {
            if (slot.handler != nullptr && awaitsNotification(slot.handler)) {
                // `dirty` stays set for a postponed slot: the handle remains listed, and apply()
                // must not list it a second time.
                postponed_.push_back(slot.handle);
                continue;
            }
            // Going from IN to IN | OUT may thus switch from port 0 to port 1; from then on
            // NetEvent() ignores what port 0 still reports.
            slot.active ^= 1;
        }
        slot.dirty = false;
        loop_.Watch(&slot.ports[slot.active], fd, static_cast<unsigned short>(wanted));
        slot.watched = wanted;
    }
    // The postponed handles become the next call's list, and both vectors keep their storage.
    dirty_.swap(postponed_);
}

// Takes the handler out of the slot before returning its reference, because that may delete it.
// `counted` comes from the caller, who read the policy before any upcall: the pointer to an
// uncounted handler may be dangling here and is not followed.
void IPC_AceReactorImpl::unbind(Slot& slot, bool counted)
{
    ACE_Event_Handler* eh = slot.handler;
    slot.handler = nullptr;
    slot.interest = 0;
    slot.suspended = false;
    apply(slot);
    --bound_;
    // register_i() compares this with the current upcall to recognise a handler that comes back
    // within it.
    slot.unboundAt = upcallSeq_;
    if (counted)
        eh->remove_reference();
}

int IPC_AceReactorImpl::register_i(ACE_HANDLE handle, ACE_Event_Handler* eh, ACE_Reactor_Mask mask)
{
    if (eh == nullptr || handle == ACE_INVALID_HANDLE) {
        errno = EINVAL;
        return -1;
    }
    if (mask & ACE_Event_Handler::EXCEPT_MASK)
        return not_supported();
    const unsigned conditions = conditions_of(mask);
    if (conditions == 0) {
        errno = EINVAL;
        return -1;
    }
    Slot* s = slot_of(handle, true);
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (s->handler != nullptr && s->handler != eh) {
        errno = EEXIST;
        return -1;
    }
    if (s->handler == nullptr) {
        // Only the same handler registered again within the upcall that
        // removed it (the binding's Selects) is taken for the same socket.
        // Anything else may be a new socket under a number closed behind the
        // engine's back (an ACE handler closes with ::close in handle_close):
        // the old watch ends now and the new one is made afresh through the
        // other port.
        const bool sameSocket = inUpcall_ > 0 && s->unboundAt == upcallSeq_ && s->last == eh;
        if (!sameSocket && s->watched != 0) {
            loop_.Watch(&s->ports[s->active], static_cast<SOCKET>(handle), 0);
            s->watched = 0;
            s->active ^= 1;
        }
        s->handler = eh;
        s->last = eh;
        s->interest = conditions;
        // A new number for each binding lets code that resumes after an upcall notice that a
        // handler was removed and registered again, which the pointer alone would not show.
        ++s->binding;
        if (apply(*s, true) != 0) {
            const int saved = errno;
            // Undone by hand rather than with unbind(), because bound_ has not been raised and no
            // reference taken yet.
            s->handler = nullptr;
            s->interest = 0;
            errno = saved;
            return -1;
        }
        ++bound_;
        eh->add_reference();  // counts only under Reference_Counting_Policy ENABLED
        return 0;
    }
    // The same handler widens its interest: IN from before and WRITE_MASK now give IN | OUT. The
    // binding stays the same, so no second reference is taken.
    const unsigned previous = s->interest;
    s->interest |= conditions;
    if (apply(*s) != 0) {
        const int saved = errno;
        s->interest = previous;
        errno = saved;
        return -1;
    }
    return 0;
}

int IPC_AceReactorImpl::remove_i(ACE_HANDLE handle, ACE_Reactor_Mask mask)
{
    Slot* s = slot_of(handle, false);
    if (s == nullptr || s->handler == nullptr) {
        errno = ENOENT;
        return -1;
    }
    ACE_Event_Handler* eh = s->handler;
    const std::uint64_t binding = s->binding;
    // Works on conditions, not on masks: ACCEPT_MASK also clears what READ_MASK registered.
    // Removing WRITE_MASK from a handle registered for both leaves IN, and the handler stays
    // bound.
    s->interest &= ~conditions_of(mask);
    apply(*s);
    // Read before handle_close, which may delete the handler.
    const bool counted = refcounted(eh);
    if (!(mask & ACE_Event_Handler::DONT_CALL))
        eh->handle_close(handle, mask);
    // handle_close may have removed or registered the handle again.
    if (s->handler == eh && s->binding == binding && s->interest == 0)
        unbind(*s, counted);
    return 0;
}

int IPC_AceReactorImpl::register_handler(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask)
{
    if (event_handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return register_i(event_handler->get_handle(), event_handler, mask);
}

int IPC_AceReactorImpl::register_handler(ACE_HANDLE io_handle, ACE_Event_Handler* event_handler,
                                         ACE_Reactor_Mask mask)
{
    return register_i(io_handle, event_handler, mask);
}

int IPC_AceReactorImpl::register_handler(ACE_HANDLE, ACE_HANDLE, ACE_Event_Handler*, ACE_Reactor_Mask)
{
    return not_supported();
}

int IPC_AceReactorImpl::register_handler(const ACE_Handle_Set& handles, ACE_Event_Handler* event_handler,
                                         ACE_Reactor_Mask mask)
{
    // Stops at the first refusal; the handles registered before it stay registered.
    ACE_Handle_Set_Iterator it(handles);
    for (ACE_HANDLE h = it(); h != ACE_INVALID_HANDLE; h = it())
        if (register_i(h, event_handler, mask) == -1)
            return -1;
    return 0;
}

int IPC_AceReactorImpl::register_handler(int, ACE_Event_Handler*, ACE_Sig_Action*, ACE_Event_Handler**,
                                         ACE_Sig_Action*)
{
    return not_supported();
}

int IPC_AceReactorImpl::register_handler(const ACE_Sig_Set&, ACE_Event_Handler*, ACE_Sig_Action*)
{
    return not_supported();
}

int IPC_AceReactorImpl::remove_handler(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask)
{
    if (event_handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return remove_i(event_handler->get_handle(), mask);
}

int IPC_AceReactorImpl::remove_handler(ACE_HANDLE handle, ACE_Reactor_Mask mask)
{
    return remove_i(handle, mask);
}

int IPC_AceReactorImpl::remove_handler(const ACE_Handle_Set& handle_set, ACE_Reactor_Mask mask)
{
    // Stops at the first handle that has no handler; the ones before it are already removed.
    ACE_Handle_Set_Iterator it(handle_set);
    for (ACE_HANDLE h = it(); h != ACE_INVALID_HANDLE; h = it())
        if (remove_i(h, mask) == -1)
            return -1;
    return 0;
}

int IPC_AceReactorImpl::remove_handler(int, ACE_Sig_Action*, ACE_Sig_Action*, int)
{
    return not_supported();
}

int IPC_AceReactorImpl::remove_handler(const ACE_Sig_Set&)
{
    return not_supported();
}

// Keeps the handler and its interest and changes only what the engine is asked to watch. Resuming
// can answer -1, since a handle the engine no longer watches is added again at once and may be
// refused.
int IPC_AceReactorImpl::suspend_i(ACE_HANDLE handle, bool suspend)
{
    Slot* s = slot_of(handle, false);
    if (s == nullptr || s->handler == nullptr) {
        errno = ENOENT;
        return -1;
    }
    s->suspended = suspend;
    return apply(*s);
}

int IPC_AceReactorImpl::suspend_handler(ACE_Event_Handler* event_handler)
{
    if (event_handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return suspend_i(event_handler->get_handle(), true);
}

int IPC_AceReactorImpl::suspend_handler(ACE_HANDLE handle)
{
    return suspend_i(handle, true);
}

int IPC_AceReactorImpl::suspend_handler(const ACE_Handle_Set& handles)
{
    ACE_Handle_Set_Iterator it(handles);
    for (ACE_HANDLE h = it(); h != ACE_INVALID_HANDLE; h = it())
        if (suspend_i(h, true) == -1)
            return -1;
    return 0;
}

// Iterating directly is possible here because suspend_i() makes no upcall and creates no slot, so
// slots_ cannot grow meanwhile.
int IPC_AceReactorImpl::suspend_handlers()
{
    for (auto& s : slots_)
        if (s != nullptr && s->handler != nullptr)
            suspend_i(s->handle, true);
    return 0;
}

int IPC_AceReactorImpl::resume_handler(ACE_Event_Handler* event_handler)
{
    if (event_handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return suspend_i(event_handler->get_handle(), false);
}

int IPC_AceReactorImpl::resume_handler(ACE_HANDLE handle)
{
    return suspend_i(handle, false);
}

int IPC_AceReactorImpl::resume_handler(const ACE_Handle_Set& handles)
{
    ACE_Handle_Set_Iterator it(handles);
    for (ACE_HANDLE h = it(); h != ACE_INVALID_HANDLE; h = it())
        if (suspend_i(h, false) == -1)
            return -1;
    return 0;
}

int IPC_AceReactorImpl::resume_handlers()
{
    for (auto& s : slots_)
        if (s != nullptr && s->handler != nullptr)
            suspend_i(s->handle, false);
    return 0;
}

int IPC_AceReactorImpl::resumable_handler()
{
    return 0;
}

bool IPC_AceReactorImpl::uses_event_associations()
{
    return false;
}

int IPC_AceReactorImpl::Port::NetEvent(SOCKET, unsigned short condition)
{
    // The other port's events belong to a watch that has ended.
    if (index != slot->active)
        return 0;
    return slot->reactor.dispatch_io(*slot, condition);
}

int IPC_AceReactorImpl::dispatch_io(Slot& slot, unsigned short condition)
{
    ACE_Event_Handler* eh = slot.handler;
    const unsigned wanted = condition & Vsk_Listener::INOUT;
    // The event may be older than the slot's state: an earlier upcall may have unbound or
    // suspended the handler or narrowed its interest.
    if (eh == nullptr || slot.suspended || !(slot.interest & wanted))
        return 0;
    const std::uint64_t binding = slot.binding;
    const bool input = wanted == Vsk_Listener::IN;
    const UpcallScope scope(*this);
    int (ACE_Event_Handler::*callback)(ACE_HANDLE) =
        input ? &ACE_Event_Handler::handle_input : &ACE_Event_Handler::handle_output;
    ++upcalls_;
    // Lives until after the removal below, so a counted handler that unregisters itself in the
    // upcall still exists while its answer is handled.
    UpcallGuard guard(eh);
    int status;
    // A positive answer asks to be called again, while the registration stands.
    do
        status = (eh->*callback)(slot.handle);
    while (status > 0 && slot.handler == eh && slot.binding == binding && !slot.suspended &&
           (slot.interest & wanted));
    // A handler that removed itself or was bound again in the upcall is left alone. Otherwise only
    // the direction dispatched is removed: after -1 from handle_input(), a registration for output
    // stays.
    if (status < 0 && slot.handler == eh && slot.binding == binding)
        remove_i(slot.handle, input ? ACE_Event_Handler::READ_MASK : ACE_Event_Handler::WRITE_MASK);
    return 0;
}

ACE_Event_Handler* IPC_AceReactorImpl::find_handler(ACE_HANDLE handle)
{
    Slot* s = slot_of(handle, false);
    if (s == nullptr || s->handler == nullptr)
        return nullptr;
    // The reference passes to the caller, who has to return it.
    s->handler->add_reference();
    return s->handler;
}

int IPC_AceReactorImpl::handler(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** event_handler)
{
    Slot* s = slot_of(handle, false);
    if (s == nullptr || s->handler == nullptr)
        return -1;
    // The test reads the interest rather than the engine's watch, so a suspended handler is still
    // found.
    if ((mask & (ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK)) &&
        !(s->interest & Vsk_Listener::IN))
        return -1;
    if ((mask & ACE_Event_Handler::WRITE_MASK) && !(s->interest & Vsk_Listener::OUT))
        return -1;
    if (mask & ACE_Event_Handler::EXCEPT_MASK)
        return -1;
    if (event_handler != nullptr) {
        *event_handler = s->handler;
        s->handler->add_reference();
    }
    return 0;
}

int IPC_AceReactorImpl::handler(int, ACE_Event_Handler**)
{
    return not_supported();
}

int IPC_AceReactorImpl::mask_ops(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask, int ops)
{
    if (event_handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mask_ops(event_handler->get_handle(), mask, ops);
}

int IPC_AceReactorImpl::mask_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops)
{
    Slot* s = slot_of(handle, false);
    if (s == nullptr || s->handler == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // On success the answer is the mask before the change. Clearing the last condition keeps the
    // handler bound, unlike remove_i(), so that ADD_MASK can wake it again.
    const unsigned previous = s->interest;
    switch (ops) {
    case ACE_Reactor::GET_MASK:
        return static_cast<int>(mask_of(previous));
    case ACE_Reactor::SET_MASK:
        if (mask & ACE_Event_Handler::EXCEPT_MASK)
            return not_supported();
        s->interest = conditions_of(mask);
        break;
    case ACE_Reactor::ADD_MASK:
        if (mask & ACE_Event_Handler::EXCEPT_MASK)
            return not_supported();
        s->interest |= conditions_of(mask);
        break;
    case ACE_Reactor::CLR_MASK:
        s->interest &= ~conditions_of(mask);
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (apply(*s) != 0) {
        const int saved = errno;
        s->interest = previous;
        errno = saved;
        return -1;
    }
    return static_cast<int>(mask_of(previous));
}

int IPC_AceReactorImpl::ready_ops(ACE_Event_Handler*, ACE_Reactor_Mask, int)
{
    return not_supported();
}

int IPC_AceReactorImpl::ready_ops(ACE_HANDLE, ACE_Reactor_Mask, int)
{
    return not_supported();
}

int IPC_AceReactorImpl::schedule_wakeup(ACE_Event_Handler* event_handler, ACE_Reactor_Mask masks_to_be_added)
{
    // mask_ops() answers the earlier mask, which is reduced here to 0 for success.
    return mask_ops(event_handler, masks_to_be_added, ACE_Reactor::ADD_MASK) == -1 ? -1 : 0;
}

int IPC_AceReactorImpl::schedule_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_added)
{
    return mask_ops(handle, masks_to_be_added, ACE_Reactor::ADD_MASK) == -1 ? -1 : 0;
}

int IPC_AceReactorImpl::cancel_wakeup(ACE_Event_Handler* event_handler, ACE_Reactor_Mask masks_to_be_cleared)
{
    return mask_ops(event_handler, masks_to_be_cleared, ACE_Reactor::CLR_MASK) == -1 ? -1 : 0;
}

int IPC_AceReactorImpl::cancel_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_cleared)
{
    return mask_ops(handle, masks_to_be_cleared, ACE_Reactor::CLR_MASK) == -1 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Notifications

int IPC_AceReactorImpl::notify(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask, ACE_Time_Value*)
{
    // Taken before the notification is queued, so that the handler outlives the wait; dispatch,
    // purge or close() returns it.
    if (event_handler != nullptr && refcounted(event_handler))
        event_handler->add_reference();
    if (in_owner_thread()) {
        notifications_.push(Notification{event_handler, mask, notificationSeq_++});
        return 0;
    }
    bool first;
    {
        std::lock_guard<std::mutex> guard(remoteLock_);
        first = remote_.empty();
        // The 0 is only a placeholder: sequence numbers belong to the owner's thread, which gives
        // them in take_remote_notifications().
        remote_.push_back(Notification{event_handler, mask, 0});
    }
    // One task carries every notification that arrives before it runs.
    if (first)
        loop_.Post([this] { take_remote_notifications(); });
    return 0;
}

void IPC_AceReactorImpl::take_remote_notifications()
{
    {
        // The swap keeps the lock short and leaves remote_ empty, since arrived_ was cleared after
        // its last use. The next notify() from another thread then finds it empty and posts a new
        // task.
        std::lock_guard<std::mutex> guard(remoteLock_);
        arrived_.swap(remote_);
    }
    for (Notification& n : arrived_) {
        // Numbered on arrival, in one sequence with the owner's own notifications, so that the
        // ring stays in rising order as dispatch_notifications() needs.
        n.seq = notificationSeq_++;
        notifications_.push(n);
    }
    arrived_.clear();
}

bool IPC_AceReactorImpl::dispatch_notifications()
{
    // Only what was queued before this batch started: a notification made by
    // one of its upcalls waits for the next round.
    const std::uint64_t batchEnd = notificationSeq_;
    int dispatched = 0;
    // With 7, 8 and 9 waiting, batchEnd is 10: a notification made by the upcall for 8 gets number
    // 10 and stays. With a limit of 2, number 9 stays as well.
    while (!notifications_.empty() && notifications_.front().seq < batchEnd &&
           (maxNotifyIterations_ < 0 || dispatched < maxNotifyIterations_)) {
        const Notification n = notifications_.pop();
        // A null handler has done its work by waking the reactor and does not count towards the
        // limit.
        if (n.handler == nullptr)
            continue;
        ++dispatched;
        dispatch_notification(n);
    }
    // The upcalls may have changed registrations. Output that was postponed for a notification now
    // dispatched is asked for here too, if still wanted.
    apply_changes();
    return !notifications_.empty();
}

void IPC_AceReactorImpl::dispatch_notification(const Notification& n)
{
    ACE_Event_Handler* eh = n.handler;
    ++upcalls_;
    const UpcallScope scope(*this);
    // The reference taken at notify() is released after the upcall.
    const bool counted = refcounted(eh);
    // Only -1 ends the sequence. With READ_MASK | WRITE_MASK, -1 from handle_input() skips
    // handle_output(), and handle_close() gets the whole mask.
    int result = 0;
    if (n.mask & (ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK))
        result = eh->handle_input(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & (ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK)))
        result = eh->handle_output(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & ACE_Event_Handler::EXCEPT_MASK))
        result = eh->handle_exception(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & ACE_Event_Handler::QOS_MASK))
        result = eh->handle_qos(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & ACE_Event_Handler::GROUP_QOS_MASK))
        result = eh->handle_group_qos(ACE_INVALID_HANDLE);
    if (result == -1)
        eh->handle_close(ACE_INVALID_HANDLE, n.mask);
    if (counted)
        eh->remove_reference();
}

void IPC_AceReactorImpl::max_notify_iterations(int iterations)
{
    // A limit of 0 would leave notifications waiting for ever, so it becomes 1; a negative number
    // means no limit.
    maxNotifyIterations_ = iterations == 0 ? 1 : iterations;
}

int IPC_AceReactorImpl::max_notify_iterations()
{
    return maxNotifyIterations_;
}

int IPC_AceReactorImpl::purge_pending_notifications(ACE_Event_Handler* eh, ACE_Reactor_Mask mask)
{
    int purged = 0;
    auto keep = [&](Notification& n) {
        if (n.handler == nullptr || (eh != nullptr && n.handler != eh))
            return true;
        // Purging WRITE_MASK from READ_MASK | WRITE_MASK leaves READ_MASK waiting, and the
        // notification is not counted as purged.
        n.mask &= ~mask;
        if (n.mask != 0)
            return true;
        if (refcounted(n.handler))
            n.handler->remove_reference();
        ++purged;
        return false;
    };
    notifications_.filter(keep);
    {
        // Notifications from other threads may not have been moved to the ring yet, so their list
        // is searched as well.
        std::lock_guard<std::mutex> guard(remoteLock_);
        remote_.erase(std::remove_if(remote_.begin(), remote_.end(), [&](Notification& n) { return !keep(n); }),
                      remote_.end());
    }
    return purged;
}

// ---------------------------------------------------------------------------
// Timers

IPC_AceReactorImpl::Timer* IPC_AceReactorImpl::timer_of(long id)
{
    if (id < 0)
        return nullptr;
    const std::uint64_t raw = static_cast<std::uint64_t>(id);
    const std::uint32_t index = static_cast<std::uint32_t>(raw & 0xFFFFFFFFu);
    const std::uint32_t generation = static_cast<std::uint32_t>(raw >> kTimerIndexBits);
    if (index >= timers_.size())
        return nullptr;
    Timer& t = timers_[index];
    // A released entry has no handler and a reused one has a newer generation, so an old id finds
    // nothing rather than another handler's timer.
    if (t.handler == nullptr || t.generation != generation)
        return nullptr;
    return &t;
}

void IPC_AceReactorImpl::start_timer(long id, Clock::time_point due)
{
    // The id must be live, as the result is not tested; both callers have just created it or
    // looked it up.
    Timer* t = timer_of(id);
    t->due = due;
    // The task captures the id, not the entry's address: timers_ may grow, and fire_timer() can
    // then tell that the entry was released or reused.
    t->engineTimer = loop_.RunAfter(ceil_ms(due - Clock::now()), [this, id] { fire_timer(id); });
}

void IPC_AceReactorImpl::release_timer(Timer& t)
{
    t.handler = nullptr;
    t.arg = nullptr;
    t.engineTimer = 0;
    // The index comes from the address, so `t` must be an element of timers_. The generation is
    // left for schedule_timer() to raise on reuse.
    freeTimers_.push_back(static_cast<std::uint32_t>(&t - timers_.data()));
}

long IPC_AceReactorImpl::schedule_timer(ACE_Event_Handler* event_handler, const void* arg,
                                        const ACE_Time_Value& delay, const ACE_Time_Value& interval)
{
    if (event_handler == nullptr || delay < ACE_Time_Value::zero || interval < ACE_Time_Value::zero) {
        errno = EINVAL;
        return -1;
    }
    std::uint32_t index;
    if (!freeTimers_.empty()) {
        index = freeTimers_.back();
        freeTimers_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(timers_.size());
        timers_.emplace_back();
    }
    Timer& t = timers_[index];
    // Generations stay below 2^31 so that every id is positive.
    t.generation = (t.generation + 1) & 0x7FFFFFFFu;
    // 0 is skipped when the count wraps after 2147483647, so an id is never 0, not even for index
    // 0.
    if (t.generation == 0)
        t.generation = 1;
    t.handler = event_handler;
    t.arg = arg;
    t.interval = to_micros(interval);
    const long id = timer_id(index, t.generation);
    // One reference per timer, returned when a single expiry has run, on cancellation or in
    // close().
    if (refcounted(event_handler))
        event_handler->add_reference();
    start_timer(id, Clock::now() + std::chrono::duration_cast<Clock::duration>(to_micros(delay)));
    return id;
}

void IPC_AceReactorImpl::fire_timer(long id)
{
    Timer* t = timer_of(id);
    if (t == nullptr)
        return;
    // Copied, because the upcall may cancel this timer or grow timers_ and so invalidate `t`.
    ACE_Event_Handler* eh = t->handler;
    const void* arg = t->arg;
    const bool periodic = t->interval.count() > 0;
    const bool counted = refcounted(eh);
    if (periodic) {
        // Rescheduled before the upcall (which may cancel or reset it), on
        // the original cadence, skipping periods already past.
        const Clock::time_point now = Clock::now();
        const auto step = std::chrono::duration_cast<Clock::duration>(t->interval);
        // With due 100, a step of 30 and now 175, next is 130; (175 - 130) / 30 is 1, so two more
        // steps are added and the timer fires at 190, still on the series 100, 130, 160, 190.
        Clock::time_point next = t->due + step;
        if (next <= now)
            next += step * ((now - next) / step + 1);
        start_timer(id, next);
    } else {
        // The entry is free before the upcall, so the handler may schedule again and even receive
        // the same entry under a new id.
        release_timer(*t);
    }
    ++upcalls_;
    const UpcallScope scope(*this);
    // The handler is told the time of day, while due times are kept on the steady clock, which a
    // change of the system time does not move.
    const int result = eh->handle_timeout(ACE_OS::gettimeofday(), arg);
    // A single expiry has already released its entry, so this may cancel nothing, but it still
    // makes the handle_close() call that -1 asks for.
    if (result == -1)
        cancel_timer(eh, 0);
    // A periodic timer keeps its reference for the next expiry; cancelling it returns that
    // reference.
    if (!periodic && counted)
        eh->remove_reference();
}

int IPC_AceReactorImpl::reset_timer_interval(long timer_id, const ACE_Time_Value& interval)
{
    Timer* t = timer_of(timer_id);
    if (t == nullptr || interval < ACE_Time_Value::zero) {
        errno = EINVAL;
        return -1;
    }
    // The expiry already scheduled keeps its time, and the new interval counts from there. An
    // interval of 0 makes that expiry the last.
    t->interval = to_micros(interval);
    return 0;
}

int IPC_AceReactorImpl::cancel_timer(ACE_Event_Handler* event_handler, int dont_call_handle_close)
{
    if (event_handler == nullptr)
        return 0;
    int cancelled = 0;
    // All of the handler's entries are released before handle_close() runs, since that call may
    // schedule new timers, which must survive and may grow timers_.
    for (Timer& t : timers_) {
        if (t.handler != event_handler)
            continue;
        loop_.CancelTimer(t.engineTimer);
        release_timer(t);
        ++cancelled;
    }
    const bool counted = refcounted(event_handler);
    if (dont_call_handle_close == 0)
        event_handler->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK);
    // Returned last, one for each cancelled timer, so that a counted handler with timers still
    // exists during handle_close().
    if (counted)
        for (int i = 0; i < cancelled; ++i)
            event_handler->remove_reference();
    return cancelled;
}

int IPC_AceReactorImpl::cancel_timer(long timer_id, const void** arg, int dont_call_handle_close)
{
    // The id of a timer that has ended answers 0, with *arg untouched and no handle_close() call.
    Timer* t = timer_of(timer_id);
    if (t == nullptr)
        return 0;
    ACE_Event_Handler* eh = t->handler;
    if (arg != nullptr)
        *arg = t->arg;
    loop_.CancelTimer(t->engineTimer);
    release_timer(*t);
    const bool counted = refcounted(eh);
    if (dont_call_handle_close == 0)
        eh->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK);
    if (counted)
        eh->remove_reference();
    return 1;
}

// ---------------------------------------------------------------------------
// The rest

bool IPC_AceReactorImpl::initialized()
{
    return initialized_;
}

size_t IPC_AceReactorImpl::size() const
{
    // The soft descriptor limit is also the bound slot_of() applies. Without one, only the present
    // size of the table can be given.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<size_t>(limit.rlim_cur);
    return slots_.size();
}

ACE_Lock& IPC_AceReactorImpl::lock()
{
    return lock_;
}

bool IPC_AceReactorImpl::restart()
{
    return restart_;
}

bool IPC_AceReactorImpl::restart(bool r)
{
    const bool previous = restart_;
    restart_ = r;
    return previous;
}

void IPC_AceReactorImpl::requeue_position(int) {}

int IPC_AceReactorImpl::requeue_position()
{
    return 0;
}

void IPC_AceReactorImpl::dump() const {}
