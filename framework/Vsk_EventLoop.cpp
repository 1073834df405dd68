#include "framework/Vsk_EventLoop.h"

#include "framework/Vsk_Listener.h"

#include <cerrno>
#include <climits>

namespace {

// Free slots beyond this many (and beyond the slots in use) are compacted.
constexpr std::size_t kCompactThreshold = 16;

short pollEvents(unsigned short conditions)
{
    short events = 0;
    if (conditions & Vsk_Listener::IN)
        events |= POLLIN;
    if (conditions & Vsk_Listener::OUT)
        events |= POLLOUT;
    return events;
}

constexpr short kFailure = POLLHUP | POLLERR | POLLNVAL;

// Rounds in a row that report output from an earlier poll's result: a writer
// that sends message after message costs one poll() per this many transfers
// instead of one per transfer, and every other descriptor is polled again
// after at most this many rounds.
constexpr int kMaxRoundsWithoutPoll = 16;

}  // namespace

Vsk_EventLoop::Vsk_EventLoop() = default;

Vsk_EventLoop::~Vsk_EventLoop() = default;

void Vsk_EventLoop::Select(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
{
    if (fd > static_cast<SOCKET>(INT_MAX))
        return;
    const int n = static_cast<int>(fd);
    conditions &= Vsk_Listener::INOUT;
    int slot = static_cast<std::size_t>(n) < slotOfFd_.size() ? slotOfFd_[n] : -1;

    if (slot >= 0 && slot == outSlot_) {
        // Any withdrawal of the slot, or another listener's call for it, may
        // end the watch being dispatched: its number may then name a new
        // socket, which must be polled before it is reported writable.
        if (conditions == 0 || listener == nullptr || listener != outListener_)
            outFreed_ = true;
        else if (!(conditions & Vsk_Listener::OUT))
            outWithdrawn_ = true;
        else if (outWithdrawn_)
            outRenewed_ = true;
    }

    if (conditions == 0 || listener == nullptr) {
        // Only the registration's own listener withdraws it: a late
        // withdrawal of a closed socket must not end the watch of a newer
        // socket that got the same number.
        if (slot < 0 || watches_[slot].listener == nullptr ||
            (listener != nullptr && watches_[slot].listener != listener))
            return;
        // Clearing revents keeps a result polled for this registration from
        // reaching the next one in the same dispatch round.
        fds_[slot] = pollfd{~n, 0, 0};
        watches_[slot] = Watch{nullptr, 0};
        --active_;
        return;
    }

    if (slot < 0) {
        if (static_cast<std::size_t>(n) >= slotOfFd_.size())
            slotOfFd_.resize(static_cast<std::size_t>(n) + 1, -1);
        slot = static_cast<int>(fds_.size());
        fds_.push_back(pollfd{n, pollEvents(conditions), 0});
        watches_.push_back(Watch{listener, conditions});
        slotOfFd_[n] = slot;
        ++active_;
        return;
    }

    Watch& w = watches_[slot];
    pollfd& p = fds_[slot];
    if (w.listener != listener) {
        // A new registration (or another listener taking the number over):
        // nothing polled before belongs to it.
        if (w.listener == nullptr)
            ++active_;
        p.revents = 0;
        w.listener = listener;
    }
    p.fd = n;
    p.events = pollEvents(conditions);
    w.conditions = conditions;
}

void Vsk_EventLoop::compact()
{
    std::size_t j = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (watches_[i].listener == nullptr) {
            slotOfFd_[~fds_[i].fd] = -1;
            continue;
        }
        if (i != j) {
            fds_[j] = fds_[i];
            watches_[j] = watches_[i];
            slotOfFd_[fds_[j].fd] = static_cast<int>(j);
        }
        ++j;
    }
    fds_.resize(j);
    watches_.resize(j);
}

int Vsk_EventLoop::RunOnce(int timeoutMs)
{
    if (!dispatching_ && fds_.size() - active_ > kCompactThreshold && fds_.size() - active_ > active_)
        compact();

    int ready;
    if (!dispatching_ && renewed_ > 0 && roundsWithoutPoll_ < kMaxRoundsWithoutPoll) {
        // The marked slots' revents still say POLLOUT: a socket that took the
        // last transfer whole is taken to be writable, as poll() found it.
        // A write that would block costs the byte layer one retry through
        // the next poll.
        ready = static_cast<int>(renewed_);
        ++roundsWithoutPoll_;
    } else {
        ready = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeoutMs);
        roundsWithoutPoll_ = 0;
        if (ready < 0) {
            renewed_ = 0;
            return errno == EINTR ? 0 : -1;
        }
    }
    renewed_ = 0;

    const bool nested = dispatching_;
    dispatching_ = true;
    int calls = 0;
    int left = ready;
    // Slots added during the round lie beyond `end` or have revents cleared.
    const std::size_t end = fds_.size();
    for (std::size_t i = 0; i < end && left > 0; ++i) {
        short revents = fds_[i].revents;
        if (revents == 0)
            continue;
        --left;
        // Every check re-reads the table: a callback may have changed or
        // withdrawn this registration, or destroyed its listener.
        const bool failed = (revents & kFailure) != 0;
        if ((revents & POLLIN) || failed) {
            Watch w = watches_[i];
            if (w.listener != nullptr && (w.conditions & Vsk_Listener::IN)) {
                ++calls;
                w.listener->NetEvent(static_cast<SOCKET>(fds_[i].fd), Vsk_Listener::IN);
            }
        }
        revents = fds_[i].revents;
        bool renew = false;
        if ((revents & POLLOUT) || (revents & kFailure)) {
            Watch w = watches_[i];
            if (w.listener != nullptr && (w.conditions & Vsk_Listener::OUT)) {
                ++calls;
                const int savedSlot = outSlot_;
                const Vsk_Listener* savedListener = outListener_;
                const bool savedWithdrawn = outWithdrawn_, savedRenewed = outRenewed_, savedFreed = outFreed_;
                outSlot_ = static_cast<int>(i);
                outListener_ = w.listener;
                outWithdrawn_ = outRenewed_ = outFreed_ = false;
                w.listener->NetEvent(static_cast<SOCKET>(fds_[i].fd), Vsk_Listener::OUT);
                // Only a watch that lived through the event is marked: after
                // a withdrawal of everything the number may name a new
                // socket, not yet connected or not yet writable.
                renew = outRenewed_ && !outFreed_ && !(revents & kFailure) &&
                        watches_[i].listener == w.listener && (watches_[i].conditions & Vsk_Listener::OUT);
                outSlot_ = savedSlot;
                outListener_ = savedListener;
                outWithdrawn_ = savedWithdrawn;
                outRenewed_ = savedRenewed;
                outFreed_ = savedFreed;
            }
        }
        if (renew) {
            fds_[i].revents = POLLOUT;
            ++renewed_;
        } else {
            fds_[i].revents = 0;
        }
    }
    dispatching_ = nested;
    return calls;
}

void Vsk_EventLoop::Run()
{
    while (!stopped_) {
        if (RunOnce(-1) < 0)
            break;
    }
    stopped_ = false;
}

void Vsk_EventLoop::Stop()
{
    stopped_ = true;
}

bool Vsk_EventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        if (RunOnce(left > INT_MAX ? INT_MAX : static_cast<int>(left)) < 0)
            break;
    }
    return done();
}

std::size_t Vsk_EventLoop::WatchCount() const
{
    return active_;
}
