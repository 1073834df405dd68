// Vsk_SignalWatch: the signals a Vsk_EventLoop delivers as callbacks, read
// from one signalfd that the loop's epoll set watches under kSignalTag. A
// loop makes it at its first OnSignal, so a loop that takes no signals holds
// no descriptor and pays nothing in its rounds.
//
// Claims. A signal is read by at most one loop of the process: a pending
// signal goes to whichever signalfd reads it first, so two loops taking the
// same one would each see only some of its deliveries. The claims are one
// table for the process, under a mutex; a claim held by another watch
// answers -1 with errno EBUSY. Destruction gives back every claim.
//
// The signals stay blocked after their removal and after destruction: an
// unblock would let one still pending take its default action.
//
// Owns the signalfd and the callbacks; does not own the poller. Call only
// from the thread that runs the owning loop.
#pragma once

#include <csignal>
#include <functional>
#include <vector>

class Vsk_EpollPoller;

class Vsk_SignalWatch {
public:
    using Callback = std::function<void(int)>;

    explicit Vsk_SignalWatch(Vsk_EpollPoller& poller);
    ~Vsk_SignalWatch();
    Vsk_SignalWatch(const Vsk_SignalWatch&) = delete;
    Vsk_SignalWatch& operator=(const Vsk_SignalWatch&) = delete;

    // As Vsk_EventLoop::OnSignal.
    int Set(int signum, Callback fn);
    // The signalfd was reported readable: runs the callback of every signal
    // read, in the order the kernel gives them.
    void Deliver();

private:
    int claim(int signum, Callback fn);
    int release(int signum);

    Vsk_EpollPoller& poller_;
    int fd_ = -1;
    sigset_t mask_;                    // the signals claimed
    std::vector<Callback> callbacks_;  // by signal number
};
