// Vsk_PreWaitHooks: the event loop's hooks run once per round just before
// the wait. A hook answers true when it left work ready, so that the wait
// does not block. A hook may remove itself or others from inside a call;
// one added from inside a call first runs in the next round.
//
// Owns the hooks' callables. Call only from the thread that runs the
// owning event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class Vsk_PreWaitHooks {
public:
    using HookId = std::uint64_t;  // 0 is never a valid id

    Vsk_PreWaitHooks();
    ~Vsk_PreWaitHooks();
    Vsk_PreWaitHooks(const Vsk_PreWaitHooks&) = delete;
    Vsk_PreWaitHooks& operator=(const Vsk_PreWaitHooks&) = delete;

    HookId Add(std::function<bool()> fn);
    void Remove(HookId id);
    // Runs every hook once; true when one of them answered true.
    bool Run();

private:
    struct Hook {
        HookId id;  // 0 once removed during Run
        std::function<bool()> fn;
    };
    std::vector<Hook> hooks_;
    std::vector<Hook> added_;  // added while the hooks run
    HookId next_ = 1;
    bool running_ = false;
};
