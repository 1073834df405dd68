// Vsk_EpollPoller: the kernel-interest table of a Vsk_EventLoop. Keeps, by
// descriptor number, what the loop holds for it (Slot) and what the epoll
// set holds; records interest changes during a round and applies each as
// its net difference, one epoll_ctl or none per descriptor, just before the
// wait. A number the kernel no longer holds (closed behind the loop's back)
// is added again, or listed as failed when it cannot be.
//
// Owns the epoll descriptor; does not own the listeners or the sockets the
// slots name. Call only from the thread that runs the owning
// loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Vsk_Listener;
struct epoll_event;
struct pollfd;

class Vsk_EpollPoller {
public:
    // What the loop holds for one descriptor number.
    struct Slot {
        Vsk_Listener* listener = nullptr;  // the watch in force; null when none
        // The listener whose watch the kernel's registration belongs to. It
        // stays through that listener's own withdrawal until the changes are
        // applied, so that a new selection of its own in the same round goes
        // on with the registration; cleared by everything that may end the
        // socket.
        Vsk_Listener* holder = nullptr;
        std::uint64_t since = 0;     // the loop's wait count when the watch began
        std::uint32_t kernel = 0;    // the events the kernel holds
        unsigned short wanted = 0;
        bool registered = false;     // the kernel holds the number
        bool failed = false;         // refused or found closed: reported as wanted
        bool fresh = false;          // registered at once since the last wait
        bool changed = false;        // listed among the changes
        bool failedListed = false;   // listed in Failed()
        struct {
            std::uint64_t round = 0;  // round of the latest OUT
            bool pending = false;     // an OUT to be answered without the kernel
            bool listed = false;      // listed among the loop's output answers
        } out;
        // The device driver's own writability watch, unseen by Select and
        // WatchCount: a flush the socket could not take, output handed over.
        bool internal = false;

        bool InternalOutput() const { return internal; }
    };

    // The tags of the loop's own descriptors' events: the wake descriptor
    // and the signal descriptor. No descriptor number reaches them, so one
    // comparison (>= kSignalTag) sets both apart from the sockets.
    static constexpr std::uint64_t kWakeTag = ~std::uint64_t(0);
    static constexpr std::uint64_t kSignalTag = ~std::uint64_t(0) - 1;

    // Called for a number whose internal writability watch the kernel
    // refused while the changes were applied.
    using InternalFailed = void (*)(void* context, int fd);

    Vsk_EpollPoller();
    ~Vsk_EpollPoller();
    Vsk_EpollPoller(const Vsk_EpollPoller&) = delete;
    Vsk_EpollPoller& operator=(const Vsk_EpollPoller&) = delete;

    // False when no epoll descriptor could be made.
    bool Valid() const { return epollFd_ >= 0; }
    // Watches wakeFd for input under kWakeTag.
    void AddWake(int wakeFd);
    // Watches fd for input under tag: 0, or -1 with errno set.
    int AddTagged(int fd, std::uint64_t tag);

    std::size_t Size() const { return slots_.size(); }
    // The slot of fd, which must be below Size().
    Slot& At(int fd) { return slots_[static_cast<std::size_t>(fd)]; }
    const Slot& At(int fd) const { return slots_[static_cast<std::size_t>(fd)]; }
    // The slot of fd, the table grown to hold it.
    Slot& Grow(int fd)
    {
        if (static_cast<std::size_t>(fd) >= slots_.size())
            slots_.resize(static_cast<std::size_t>(fd) + 1);
        return slots_[static_cast<std::size_t>(fd)];
    }

    // Registers fd for events at once, adding it again when the kernel no
    // longer holds it: 0, or -1 with errno set.
    int RegisterAtOnce(int fd, std::uint32_t events);
    // Lists fd for a first-wait check (a number closed before it).
    void NoteFresh(int fd);
    // Lists fd for the next ApplyChanges.
    void NoteChange(int fd)
    {
        Slot& s = At(fd);
        if (!s.changed) {
            s.changed = true;
            changes_.push_back(fd);
        }
    }
    // Marks fd refused or found closed, and lists it in Failed().
    void NoteFailed(int fd);
    // Drops the kernel's registration of a number about to close.
    void Forget(int fd);

    // Applies the recorded changes; a watch the kernel refuses is marked
    // failed since `epoch`.
    void ApplyChanges(std::uint64_t epoch, InternalFailed internalFailed, void* context);
    // Marks failed the fresh numbers that were closed before their first wait.
    void CheckFresh();
    // epoll_wait.
    int Wait(epoll_event* events, int capacity, int timeoutMs);

    // The numbers whose watch is reported failed; the loop prunes it.
    std::vector<int>& Failed() { return failed_; }

    // epoll_ctl calls made so far; epoll_wait calls, and those of them with
    // a time-out other than 0.
    std::uint64_t ControlCalls() const { return controlCalls_; }
    std::uint64_t Waits() const { return waits_; }
    std::uint64_t BlockingWaits() const { return blockingWaits_; }

private:
    int control(int op, int fd, std::uint32_t events);
    bool control_or_add(int fd, std::uint32_t events);
    bool add_or_control(int fd, std::uint32_t events);
    void apply_pass(std::uint64_t epoch, InternalFailed internalFailed, void* context);

    int epollFd_ = -1;
    std::vector<Slot> slots_;          // by descriptor number
    std::vector<int> changes_;         // numbers whose interest changed since the last apply
    std::vector<int> applying_;        // the changes being applied (swapped with changes_)
    std::vector<int> fresh_;           // numbers registered at once since the last wait
    std::vector<int> failed_;          // numbers whose watch is reported failed
    std::vector<pollfd> freshPoll_;
    std::uint64_t controlCalls_ = 0;
    std::uint64_t waits_ = 0;
    std::uint64_t blockingWaits_ = 0;
};
