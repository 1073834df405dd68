// The reading half most reactor-binding peers of the tests share, and the
// bounded reactor run they are driven by.
#pragma once

#include "IPC/IPC_AceInterface.h"

#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <chrono>
#include <vector>

namespace ipctest {

// An IPC_AceInterface that receives each announced body into a buffer of its
// own (one byte over, so that an empty body still has an address) and counts
// its errors; a deriving class sees each body in MessageReceived.
class AceBodyReader : public IPC_AceInterface {
public:
    int errors = 0;

protected:
    explicit AceBodyReader(ACE_Reactor* reactor) : IPC_AceInterface(reactor) {}

    void HeaderReceived(int, unsigned long length) override
    {
        body_.resize(length + 1);
        ReceiveMessage(body_.data());
    }
    void MessageTransmitted() override {}
    void Error() override
    {
        ++errors;
        IPC_AceInterface::Error();
    }

private:
    std::vector<char> body_;
};

// Runs `reactor` in 10 ms slices until `done()` or until `limit` has passed.
template <class Done>
void RunReactorUntil(ACE_Reactor& reactor, Done done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        ACE_Time_Value wait(0, 10000);
        reactor.handle_events(wait);
    }
}

}  // namespace ipctest
