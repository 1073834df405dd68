/*
 * Forwards calls to the client held in Part after checking the thread, and passes VskGError's code
 * to IPC_PyRaise when a connect answers nonzero. A later connect failure travels the other way,
 * from the client's callback to the Python callable. Part sits behind a pointer so that the loop
 * can take it over when it must not be destroyed yet.
 */
#include "IPC_PyClient.h"

#include "IPC_PyError.h"

#include "framework/Vsk_GError.h"

#include <arpa/inet.h>

IPC_PyClient::Part::Part(IPC_PyLoop& loop, const IPC_Options& options)
    : IPC_PyEndpoint(loop), client(loop.Loop(), options)
{
    Serve(client);
    client.onConnectFailed = [this](unsigned long code) {
        if (Retired() || onConnectFailed.is_none())
            return;
        Loop().Guarded([&] {
            // A reference of its own keeps the callable alive should it replace onConnectFailed
            // while it runs.
            py::object fn = onConnectFailed;
            fn(IPC_PyErrorObject(code));
        });
    };
}

IPC_PyClient::IPC_PyClient(py::object loop, const IPC_Options& options)
    : loopRef_(std::move(loop)), part_(new Part(loopRef_.cast<IPC_PyLoop&>(), options))
{
}

IPC_PyClient::~IPC_PyClient()
{
    IPC_PyLoop& loop = part_->Loop();
    if (loop.MustDefer()) {
        // Retired before the handover, so that a connect failing afterwards no longer reaches the
        // Python callable.
        part_->Retire();
        loop.Defer(std::move(part_));
    }
}

void IPC_PyClient::Connect(const std::string& host, int port)
{
    part_->Loop().CheckThread();
    in_addr ipv4{};
    int rc = 0;
    if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
        rc = part_->client.Connect(host.c_str(), port);
    } else {
        // A colon tells an IPv6 address from a name: ::1 with port 80 becomes [::1]:80, localhost
        // becomes localhost:80.
        const bool v6 = host.find(':') != std::string::npos;
        const std::string address = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
        rc = part_->client.Connect(address.c_str());
    }
    if (rc != 0)
        IPC_PyRaise(VskGError.Get());
}

void IPC_PyClient::Connect(const std::string& address)
{
    part_->Loop().CheckThread();
    if (part_->client.Connect(address.c_str()) != 0)
        IPC_PyRaise(VskGError.Get());
}

py::object IPC_PyClient::Connection()
{
    part_->Loop().CheckThread();
    return part_->HandleOf(part_->client.Connection());
}

void IPC_PyClient::Stop()
{
    part_->Loop().CheckThread();
    part_->client.Stop();
}
