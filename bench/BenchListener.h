// The part every listener of the benchmark's servers shares.
#pragma once

#include "BenchProtocol.h"

#include "IPC/IPC_InetListener.h"
#include "framework/Vsk_Socket.h"

namespace bench {

// Counts each accepted socket into the run before Adopt takes it (a failed
// accept is a failure), keeps the socket it listens on, and fails the run
// at an error.
class CountingListener : public IPC_InetListener {
public:
    SOCKET sock = INVALID_SOCKET;

protected:
    explicit CountingListener(RunState& s) : s_(s) {}

    virtual void Adopt(int fd) = 0;

    void ConnectionAccepted(int fd) final
    {
        if (fd < 0) {
            ++s_.failures;
            return;
        }
        s_.Accepted();
        Adopt(fd);
    }
    void Error() override { s_.Failed(); }

    RunState& s_;
};

}  // namespace bench
