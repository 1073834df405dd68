// The message transmissions driven by a Vsk_EventLoop, for the tests that
// move real traffic, one per role:
// - HookIL, HookQ: Select goes to the loop, Error() records the register's
//   code, every other callback runs the test's hook and a reception without
//   one fails the test. They record nothing else and allocate nothing per
//   message, so the allocation counts can use them.
// - LoopIL, LoopQ: the recording doubles, whose every call lands in the
//   trace, receiving by themselves into a buffer per body.
// Each owns what its transmission owns, not the loop. Call only from the
// loop's thread.
#pragma once

#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/MsgRecording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ipctest {

template <class Base>
class HookEnd : public Base {
public:
    // The loop, then the transmission's own arguments (block size, socket).
    template <class... Args>
    explicit HookEnd(Vsk_EventLoop& loop, Args&&... args) : Base(std::forward<Args>(args)...), loop_(loop)
    {
    }
    HookEnd(const HookEnd&) = delete;
    HookEnd& operator=(const HookEnd&) = delete;

    std::vector<unsigned long> errors;  // the register's code at each Error()
    std::function<void()> onError;      // after the record
    std::function<void(int type, unsigned long length)> onHeader;
    std::function<void(int type, char* data, unsigned long length)> onMessage;
    std::function<void()> onSent;

protected:
    void sent()
    {
        if (onSent)
            onSent();
    }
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

// The plain transmission and the queued one; `onSent` runs for each message
// handed to the socket (MessageTransmitted(), MessageSent()).
class HookIL : public HookEnd<IPC_ILTransmission> {
public:
    using HookEnd::HookEnd;

protected:
    void MessageTransmitted() override { sent(); }
};

class HookQ : public HookEnd<IPC_QTransmission> {
public:
    using HookEnd::HookEnd;

protected:
    void MessageSent() override { sent(); }
};

// The recording double of a message class (RecordingIL or RecordingQ) as an
// endpoint on the plain event loop, framing with 12-byte blocks. It asks for
// the next header after every body, gives each body a buffer of exactly its
// length, refuses bodies above maxBody by closing, and notes the register's
// code at each Error(). Its bodies go to `messages` unless the recording
// double's onMessage hook is set.
template <class Recorded>
class LoopEndpoint : public Recorded {
public:
    explicit LoopEndpoint(Vsk_EventLoop& loop) : Recorded(12ul), loop_(loop) {}

    std::vector<std::pair<int, std::string>> messages;
    std::vector<unsigned long> errors;  // the register's code at each Error()
    unsigned long maxBody = 1ul << 20;
    int depth = 0;     // MessageReceived frames now on the stack
    int maxDepth = 0;  // the most there ever were

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        Recorded::Select(fd, conditions);
        loop_.Select(this, fd, conditions);
    }

    void Error() override
    {
        errors.push_back(VskGError.Get());
        Recorded::Error();
    }

    void HeaderReceived(int type, unsigned long length) override
    {
        Recorded::HeaderReceived(type, length);
        if (length > maxBody) {
            this->CloseConnection();
            return;
        }
        body_.resize(std::max<unsigned long>(length, 1));
        this->ReceiveMessage(body_.data());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        Recorded::MessageReceived(type, data, length);
        if (!this->onMessage)
            messages.emplace_back(type, std::string(data, length));
        this->ReceiveHeader();
        --depth;
    }

private:
    Vsk_EventLoop& loop_;
    std::vector<char> body_;
};

using LoopIL = LoopEndpoint<RecordingIL>;

class LoopQ : public LoopEndpoint<RecordingQ> {
public:
    using LoopEndpoint::LoopEndpoint;
    // A message layer close, past the queue: the one way to close a queued
    // transmission whose message in flight can no longer complete.
    void CloseNow() { this->CloseDirectly(); }
};

}  // namespace ipctest
