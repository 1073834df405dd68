// IPC_PyClient: ipc.Client, an IPC_Client on an ipc.EventLoop. Lifetime as
// IPC_PyServer's.
#pragma once

#include "IPC_PyEndpoint.h"

#include <memory>
#include <string>

class IPC_PyClient {
public:
    IPC_PyClient(py::object loop, const IPC_Options& options);
    ~IPC_PyClient();
    IPC_PyClient(const IPC_PyClient&) = delete;
    IPC_PyClient& operator=(const IPC_PyClient&) = delete;

    // An IPv4 address goes to Connect(ipv4, port); a name or an IPv6
    // address to Connect(address) as "name:port" or "[v6]:port".
    void Connect(const std::string& host, int port);
    // Any form of IPC_Address: "a.b.c.d:P", "[v6]:P", "name:P", "unix:/path".
    void Connect(const std::string& address);
    // The open connection's handle; None while there is none.
    py::object Connection();
    void Stop();

    IPC_PyEndpoint& Endpoint() { return *part_; }
    // The loop it was made on, held to the end (the collector visits it).
    const py::object& Loop() const { return loopRef_; }
    py::object& OnConnectFailed() { return part_->onConnectFailed; }

private:
    struct Part : IPC_PyEndpoint {
        Part(IPC_PyLoop& loop, const IPC_Options& options);
        IPC_Client client;
        py::object onConnectFailed = py::none();
        int Traverse(visitproc visit, void* arg) override
        {
            Py_VISIT(onConnectFailed.ptr());
            return IPC_PyEndpoint::Traverse(visit, arg);
        }
        void Clear() override
        {
            onConnectFailed = py::none();
            IPC_PyEndpoint::Clear();
        }
    };

    py::object loopRef_;
    std::unique_ptr<Part> part_;
};
