// Stand-in for the engine operations the reactor needs (timers, posted work,
// pre-wait hooks, Watch with a result) over the poll() loop, until the engine
// provides them itself.
#pragma once

#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class IPC_AceEngineShim : public Vsk_EventLoop {
public:
    using TimerId = std::uint64_t;
    using HookId = std::uint64_t;

    IPC_AceEngineShim();
    ~IPC_AceEngineShim();

    TimerId RunAfter(std::chrono::milliseconds delay, std::function<void()> fn);
    bool CancelTimer(TimerId id);
    void Post(std::function<void()> fn);
    bool IsInLoopThread() const { return std::this_thread::get_id() == thread_; }
    int Watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions);
    HookId AddPreWait(std::function<bool()> fn);
    void RemovePreWait(HookId id);
    // A negative timeout counts as longer than any timer: with -1 and a timer due in 40 ms, the
    // wait is at most 40 ms.
    int RunOnce(int timeoutMs);

private:
    struct Waker : Vsk_Listener {
        int fd = -1;
        int NetEvent(SOCKET, unsigned short) override;
    };
    using Clock = std::chrono::steady_clock;
    // Orders the ids by deadline, while timers_ finds them by id; a waiting timer has an entry in
    // both, so the two must change together.
    std::multimap<Clock::time_point, TimerId> due_;
    std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
    TimerId nextTimer_ = 1;
    std::mutex postLock_;
    std::vector<std::function<void()>> posted_;
    Waker waker_;
    std::vector<std::pair<HookId, std::function<bool()>>> hooks_;
    HookId nextHook_ = 1;
    // Makes the next wait zero; set when a hook returns true or posted work is found.
    bool ready_ = false;
    // The constructing thread, so build the object on the thread that will call RunOnce().
    std::thread::id thread_;
};
