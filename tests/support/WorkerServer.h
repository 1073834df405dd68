// A front-door server on a loop thread of its own, with worker loops on
// threads of their own, for tests that drive it from the test's thread.
// The server is made and destroyed on its loop's thread, after the workers
// have stopped.
#pragma once

#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ipctest {

class WorkerServer {
public:
    // `setUp` sets the callbacks, on the server's thread before Listen(0).
    WorkerServer(std::size_t workers, const IPC_Options& options, std::function<void(IPC_Server&)> setUp)
    {
        for (std::size_t i = 0; i < workers; ++i)
            workerLoops_.push_back(std::make_unique<Vsk_EventLoop>());
        for (auto& loop : workerLoops_)
            workerThreads_.emplace_back([l = loop.get()] { l->Run(); });
        std::promise<int> port;
        std::future<int> ready = port.get_future();
        serverThread_ = std::thread([this, &options, &setUp, &port] {
            IPC_Server server(serverLoop_, options);
            std::vector<Vsk_EventLoop*> loops;
            for (auto& loop : workerLoops_)
                loops.push_back(loop.get());
            server.SetWorkerLoops(loops);
            setUp(server);
            server_ = &server;
            port.set_value(server.Listen(0) == 0 ? server.Port() : -1);
            serverLoop_.Run();
            // The workers stop first: the server may go only then.
            stopWorkers();
            server_ = nullptr;
        });
        port_ = ready.get();
    }

    ~WorkerServer()
    {
        serverLoop_.Stop();
        serverThread_.join();
        stopWorkers();
    }

    int Port() const { return port_; }

    // Runs fn(server) on the server's thread and waits for it.
    void OnServer(const std::function<void(IPC_Server&)>& fn)
    {
        std::promise<void> done;
        serverLoop_.Post([&] {
            fn(*server_);
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void stopWorkers()
    {
        for (auto& loop : workerLoops_)
            loop->Stop();
        for (auto& t : workerThreads_)
            if (t.joinable())
                t.join();
    }

    Vsk_EventLoop serverLoop_;
    std::vector<std::unique_ptr<Vsk_EventLoop>> workerLoops_;
    std::vector<std::thread> workerThreads_;
    std::thread serverThread_;
    IPC_Server* server_ = nullptr;  // while it lives, on its thread
    int port_ = -1;
};

}  // namespace ipctest
