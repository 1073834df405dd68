/*
 * Calls the hooks in the order they were added and lets them change the set while they are being
 * called. During Run, hooks_ neither grows nor shrinks: a removal only zeroes an id, and an
 * addition goes to added_. Both are settled after the last call has returned.
 */
#include "framework/engine/Vsk_PreWaitHooks.h"

#include <cstddef>
#include <utility>

Vsk_PreWaitHooks::Vsk_PreWaitHooks() = default;

Vsk_PreWaitHooks::~Vsk_PreWaitHooks() = default;

Vsk_PreWaitHooks::HookId Vsk_PreWaitHooks::Add(std::function<bool()> fn)
{
    const HookId id = next_++;
    // Appending to hooks_ while they run could move the callable that runs.
    (running_ ? added_ : hooks_).push_back(Hook{id, std::move(fn)});
    return id;
}

void Vsk_PreWaitHooks::Remove(HookId id)
{
    for (std::size_t i = 0; i < hooks_.size(); ++i) {
        if (hooks_[i].id != id)
            continue;
        if (running_)
            hooks_[i].id = 0;  // its call may be running: erased after Run
        else
            hooks_.erase(hooks_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
    // Not called yet, so it can be erased at once, even during Run.
    for (std::size_t i = 0; i < added_.size(); ++i) {
        if (added_[i].id == id) {
            added_.erase(added_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

bool Vsk_PreWaitHooks::Run()
{
    if (hooks_.empty())
        return false;
    // Collected rather than returned at once, so that a true answer does not keep the later hooks
    // from running.
    bool ready = false;
    running_ = true;
    const std::size_t count = hooks_.size();
    for (std::size_t i = 0; i < count; ++i)
        if (hooks_[i].id != 0 && hooks_[i].fn())
            ready = true;
    running_ = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < hooks_.size(); ++i)
        if (hooks_[i].id != 0)
            hooks_[kept++] = std::move(hooks_[i]);
    hooks_.resize(kept);
    for (Hook& h : added_)
        hooks_.push_back(std::move(h));
    added_.clear();
    return ready;
}
