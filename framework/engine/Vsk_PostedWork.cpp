#include "framework/engine/Vsk_PostedWork.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace {

void signal(int fd)
{
    const std::uint64_t one = 1;
    // EAGAIN: the counter is full, and the wait wakes anyway.
    const ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
}

}  // namespace

Vsk_PostedWork::Vsk_PostedWork() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Vsk_PostedWork::~Vsk_PostedWork()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void Vsk_PostedWork::Post(std::function<void()> fn, bool wake)
{
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(fn));
        pending_.store(true);
        if (wake && !signalled_)
            write = signalled_ = true;
    }
    if (write)
        signal(wakeFd_);
}

void Vsk_PostedWork::Wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signalled_)
            return;
        signalled_ = true;
    }
    signal(wakeFd_);
}

void Vsk_PostedWork::Drain()
{
    // Read first, then clear the flag: a Post in between finds it set and
    // does not write, and its work is seen as Pending before the next wait.
    std::uint64_t count;
    const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    (void)n;
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

void Vsk_PostedWork::RunBatch()
{
    if (!pending_.load())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.swap(posted_);
        pending_.store(false);
    }
    for (std::function<void()>& fn : running_)
        fn();
    running_.clear();
}
