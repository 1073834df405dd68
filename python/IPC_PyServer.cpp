/*
 * Puts a C++ server on a loop owned by Python and turns its failures into ipc.Error. Part joins
 * the server to the callback endpoint; Listen() and Stop() check the loop's thread before they
 * touch it.
 */
#include "IPC_PyServer.h"

#include "IPC_PyError.h"

#include "framework/Vsk_GError.h"

IPC_PyServer::Part::Part(IPC_PyLoop& loop, const IPC_Options& options)
    : IPC_PyEndpoint(loop), server(loop.Loop(), options)
{
    Serve(server);
}

IPC_PyServer::IPC_PyServer(py::object loop, const IPC_Options& options)
    : loopRef_(std::move(loop)), part_(new Part(loopRef_.cast<IPC_PyLoop&>(), options))
{
}

IPC_PyServer::~IPC_PyServer()
{
    IPC_PyLoop& loop = part_->Loop();
    if (loop.MustDefer()) {
        // Retired before the hand-over, since part_ is null after the move; no callback runs while
        // it waits to be destroyed.
        part_->Retire();
        loop.Defer(std::move(part_));
    }
}

void IPC_PyServer::Listen(int port)
{
    part_->Loop().CheckThread();
    if (part_->server.Listen(port) != 0)
        IPC_PyRaise(VskGError.Get());
}

void IPC_PyServer::Listen(const std::string& address)
{
    part_->Loop().CheckThread();
    if (part_->server.Listen(address.c_str()) != 0)
        IPC_PyRaise(VskGError.Get());
}

void IPC_PyServer::Stop()
{
    part_->Loop().CheckThread();
    part_->server.Stop();
}
