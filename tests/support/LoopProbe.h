// LoopProbe: a listener on a Vsk_EventLoop that records every condition the
// loop reports to it and then runs an optional action, for tests of the
// loop's dispatch. Owns nothing, not the socket. Call only from the thread
// that runs this object's loop.
#pragma once

#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"

#include <functional>
#include <vector>

class LoopProbe : public Vsk_Listener {
public:
    explicit LoopProbe(Vsk_EventLoop& loop) : loop_(loop) {}
    void Select(SOCKET fd, unsigned short conditions) { loop_.Select(this, fd, conditions); }
    int NetEvent(SOCKET fd, unsigned short condition) override
    {
        conditions.push_back(condition);
        if (action)
            action(fd, condition);
        return 0;
    }

    std::vector<unsigned short> conditions;  // in the order reported
    std::function<void(SOCKET, unsigned short)> action;

private:
    Vsk_EventLoop& loop_;
};
