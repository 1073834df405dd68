#include "framework/engine/Vsk_SignalWatch.h"

#include "framework/engine/Vsk_EpollPoller.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The process's claims: which watch reads each signal.
std::mutex& claimsMutex()
{
    static std::mutex m;
    return m;
}

std::array<const Vsk_SignalWatch*, NSIG>& claims()
{
    static std::array<const Vsk_SignalWatch*, NSIG> owners{};
    return owners;
}

// A signal signalfd can deliver: SIGKILL and SIGSTOP are never queued, and
// the C library keeps a few real-time numbers for itself (sigaddset refuses
// them).
bool deliverable(int signum)
{
    sigset_t probe;
    sigemptyset(&probe);
    return signum > 0 && signum < NSIG && signum != SIGKILL && signum != SIGSTOP &&
           sigaddset(&probe, signum) == 0;
}

// Signals read in one delivery; more wait for the next round (the
// descriptor stays readable), so that a flood cannot hold the loop.
constexpr int kReadsPerRound = 16;

}  // namespace

Vsk_SignalWatch::Vsk_SignalWatch(Vsk_EpollPoller& poller) : poller_(poller), callbacks_(NSIG)
{
    sigemptyset(&mask_);
}

Vsk_SignalWatch::~Vsk_SignalWatch()
{
    {
        const std::lock_guard<std::mutex> lock(claimsMutex());
        for (const Vsk_SignalWatch*& owner : claims())
            if (owner == this)
                owner = nullptr;
    }
    if (fd_ >= 0)
        ::close(fd_);
}

int Vsk_SignalWatch::Set(int signum, Callback fn)
{
    if (!deliverable(signum)) {
        errno = EINVAL;
        return -1;
    }
    if (!fn)
        return release(signum);
    if (callbacks_[static_cast<std::size_t>(signum)]) {
        callbacks_[static_cast<std::size_t>(signum)] = std::move(fn);
        return 0;
    }
    return claim(signum, std::move(fn));
}

int Vsk_SignalWatch::claim(int signum, Callback fn)
{
    {
        const std::lock_guard<std::mutex> lock(claimsMutex());
        const Vsk_SignalWatch*& owner = claims()[static_cast<std::size_t>(signum)];
        if (owner != nullptr) {
            errno = EBUSY;
            return -1;
        }
        owner = this;
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signum);
    sigset_t mask = mask_;
    sigaddset(&mask, signum);
    // Blocked here so that a single-threaded program needs nothing more;
    // the other threads are the application's (Vsk_BlockSignals).
    int error = ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    const int fd = error == 0 ? ::signalfd(fd_, &mask, SFD_NONBLOCK | SFD_CLOEXEC) : -1;
    if (error == 0 && fd < 0)
        error = errno;
    if (error == 0 && fd_ < 0 && poller_.AddTagged(fd, Vsk_EpollPoller::kSignalTag) != 0) {
        error = errno;
        ::close(fd);
    } else if (error == 0) {
        fd_ = fd;
    }
    if (error != 0) {
        const std::lock_guard<std::mutex> lock(claimsMutex());
        claims()[static_cast<std::size_t>(signum)] = nullptr;
        errno = error;
        return -1;
    }
    mask_ = mask;
    callbacks_[static_cast<std::size_t>(signum)] = std::move(fn);
    return 0;
}

int Vsk_SignalWatch::release(int signum)
{
    Callback& callback = callbacks_[static_cast<std::size_t>(signum)];
    if (!callback) {
        errno = ENOENT;
        return -1;
    }
    sigdelset(&mask_, signum);
    // Narrowing the mask of a descriptor that exists cannot fail short of a
    // fault of the loop itself; the claim goes either way.
    ::signalfd(fd_, &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
    callback = nullptr;
    const std::lock_guard<std::mutex> lock(claimsMutex());
    claims()[static_cast<std::size_t>(signum)] = nullptr;
    return 0;
}

void Vsk_SignalWatch::Deliver()
{
    for (int i = 0; i < kReadsPerRound; ++i) {
        signalfd_siginfo info;
        if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return;  // EAGAIN: none left
        const int signum = static_cast<int>(info.ssi_signo);
        if (signum <= 0 || signum >= NSIG || !callbacks_[static_cast<std::size_t>(signum)])
            continue;
        // A copy: the callback may remove or replace itself.
        const Callback fn = callbacks_[static_cast<std::size_t>(signum)];
        fn(signum);
    }
}
