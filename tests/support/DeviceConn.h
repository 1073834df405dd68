// A message transmission on the plain loop (12-byte blocks), made with the
// device given or with Create's, that records what it is told: the bodies
// received (it asks for the next header itself), the register's code at
// each Error(), the messages sent, and how deep message callbacks nested.
// The device tests (gathering, interrupted writes, TLS) share it.
#pragma once

#include "IPC/IPC_ILTransmission.h"
#include "framework/Com_INetDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace ipctest {

class DeviceConn : public IPC_ILTransmission {
public:
    explicit DeviceConn(Vsk_EventLoop& loop) : IPC_ILTransmission(12ul), loop_(loop) {}
    DeviceConn(Vsk_EventLoop& loop, Com_INetDevice* device) : IPC_ILTransmission(device, 12ul), loop_(loop) {}
    // Leaves the socket open, as the destructor of a transmission does.
    ~DeviceConn() override { loop_.Select(this, GetSocket(), 0); }

    std::vector<std::string> bodies;
    std::vector<unsigned long> errors;
    int transmitted = 0;
    int depth = 0;    // message callbacks now on the stack
    int deepest = 0;  // the most there ever were
    std::function<void()> onTransmitted;
    std::function<void()> onMessage;

    int fd() { return static_cast<int>(GetSocket()); }

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override { errors.push_back(VskGError.Get()); }
    void HeaderReceived(int, unsigned long length) override
    {
        in_.resize(length + 1);
        ReceiveMessage(in_.data());
    }
    void MessageReceived(int, char* data, unsigned long length) override
    {
        deepest = std::max(deepest, ++depth);
        bodies.emplace_back(data, length);
        if (onMessage)
            onMessage();
        ReceiveHeader();
        --depth;
    }
    void MessageTransmitted() override
    {
        ++transmitted;
        // May send the next message or close: the last statement.
        if (onTransmitted)
            onTransmitted();
    }

private:
    Vsk_EventLoop& loop_;
    std::vector<char> in_;
};

}  // namespace ipctest
