// IPC_PyServer: ipc.Server, an IPC_Server on an ipc.EventLoop, serving on
// the loop's own thread.
//
// Holds its loop (the loop outlives it). Dropped by Python, it is destroyed
// at once (connections still open closed without callbacks, their handles
// detached), or by the loop in the next round when that happens inside a
// callback or from another thread while the loop runs.
#pragma once

#include "IPC_PyEndpoint.h"

#include <memory>
#include <string>

class IPC_PyServer {
public:
    IPC_PyServer(py::object loop, const IPC_Options& options);
    ~IPC_PyServer();
    IPC_PyServer(const IPC_PyServer&) = delete;
    IPC_PyServer& operator=(const IPC_PyServer&) = delete;

    void Listen(int port);
    void Listen(const std::string& address);
    int Port() const { return part_->server.Port(); }
    std::size_t Connections() const { return part_->server.Connections(); }
    void Stop();

    IPC_PyEndpoint& Endpoint() { return *part_; }
    // The loop it was made on, held to the end (the collector visits it).
    const py::object& Loop() const { return loopRef_; }

private:
    struct Part : IPC_PyEndpoint {
        Part(IPC_PyLoop& loop, const IPC_Options& options);
        IPC_Server server;
    };

    py::object loopRef_;
    std::unique_ptr<Part> part_;
};
