// LoopEndpoint: a message transmission driven by a Vsk_EventLoop for the
// tests that move real traffic. Select goes to the loop, Error() records the
// register's code, and each message callback runs the test's hook; a
// reception without a hook fails the test. Owns what the transmission owns
// and nothing else, not the loop. Call only from the loop's thread.
#pragma once

#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace ipctest {

template <class Base>
class LoopEnd : public Base {
public:
    // The loop, then the transmission's own arguments (block size, socket).
    template <class... Args>
    explicit LoopEnd(Vsk_EventLoop& loop, Args&&... args) : Base(std::forward<Args>(args)...), loop_(loop)
    {
    }
    LoopEnd(const LoopEnd&) = delete;
    LoopEnd& operator=(const LoopEnd&) = delete;

    std::vector<unsigned long> errors;  // the register's code at each Error()
    std::function<void()> onError;      // after the record
    std::function<void(int type, unsigned long length)> onHeader;
    std::function<void(int type, char* data, unsigned long length)> onMessage;

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override
    {
        errors.push_back(VskGError.Get());
        if (onError)
            onError();
    }
    void HeaderReceived(int type, unsigned long length) override
    {
        if (onHeader)
            onHeader(type, length);
        else
            ADD_FAILURE() << "nothing to receive: header " << type << " " << length;
    }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        if (onMessage)
            onMessage(type, data, length);
        else
            ADD_FAILURE() << "nothing to receive: message " << type << " " << length;
    }

private:
    Vsk_EventLoop& loop_;
};

// The plain transmission; each completion runs `onTransmitted`.
class LoopIL : public LoopEnd<IPC_ILTransmission> {
public:
    using LoopEnd::LoopEnd;
    std::function<void()> onTransmitted;

protected:
    void MessageTransmitted() override
    {
        if (onTransmitted)
            onTransmitted();
    }
};

// The queued transmission; each message handed to the socket runs `onSent`.
class LoopQ : public LoopEnd<IPC_QTransmission> {
public:
    using LoopEnd::LoopEnd;
    std::function<void()> onSent;

protected:
    void MessageSent() override
    {
        if (onSent)
            onSent();
    }
};

}  // namespace ipctest
