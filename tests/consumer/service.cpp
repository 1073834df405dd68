// A downstream program on the front door, built against the installed
// library: a server echoes, a client sends one message, checks the echo and
// closes; the server stops after its connection has closed.
#include "IPC/IPC_Service.h"

#include <cstdio>
#include <string>

static_assert(__cplusplus >= 201703L, "the IPC targets carry C++17 to their users");

int main()
{
    const std::string message = "a message through the front door";
    Vsk_EventLoop loop;
    IPC_Server server(loop);
    server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
        c.Send(type, data, length);
    };
    bool done = false;
    server.onClose = [&](IPC_Connection&, bool) {
        server.Stop();
        done = true;
    };
    if (server.Listen("127.0.0.1:0") != 0) {
        std::fprintf(stderr, "consumer: cannot listen\n");
        return 1;
    }

    IPC_Client client(loop);
    bool echoed = false;
    client.onOpen = [&](IPC_Connection& c) { c.Send(5, message.data(), message.size()); };
    client.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
        echoed = type == 5 && std::string(data, length) == message;
        c.Close();
    };
    client.onConnectFailed = [&](unsigned long) { done = true; };
    client.Connect("127.0.0.1", server.Port());
    loop.RunUntil([&] { return done; }, std::chrono::seconds(20));
    if (!echoed) {
        std::fprintf(stderr, "consumer: no echo, or not the message sent\n");
        return 1;
    }
    return 0;
}
