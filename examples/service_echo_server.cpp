// service_echo_server: sends every message back to its sender, on IPC_Server.
// Prints "listening on port N" (--port) and "listening on ADDRESS" (each
// --listen); runs until --count ends or SIGTERM or SIGINT, which the loop
// takes (OnSignal) to drain: Stop() closes every connection after its queue,
// each with its onClose, within --close-timeout; a second signal ends at
// once. Then the admission policy's refusals by reason, and exit 0. The limits and their worst
// cases are IPC_AdmissionPolicy's (IPC/IPC_AdmissionPolicy.h).
// With --tls-cert and --tls-key every connection runs TLS; --tls-ca then
// requires client certificates from that CA.
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Service.h"
#include "ProgramOptions.h"
#include "framework/Vsk_GError.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    int port = 0;
    std::size_t count = 0, closed = 0;
    std::vector<std::string> listen;
    std::string allow = "user";
    IPC_Options options;
    unsigned header = 10, body = 30, idle = 0, close = 10;  // seconds, as the options' defaults
    std::string tlsCert, tlsKey, tlsCa;
    ProgramOptions::Parser args("service_echo_server", "[options]");
    args.Number("port", port, 0, 65535, "port on every local IPv4 address; 0 (default) picks one")
        .Texts("listen", listen, "ADDRESS", "listen there instead (repeatable): a.b.c.d:P, [v6]:P, name:P, unix:/path")
        .Choice("allow", allow, {"user", "group", "anyone"}, "who may connect to a unix: socket (user: 0600)")
        .Number("block", options.blockSize, 12, 1 << 20, "message block size; clients must match (12)")
        .Number("max-message", options.maxMessage, 0, 1u << 30, "longest body accepted (16 MiB)")
        .Number("budget", options.bodyBudget, 0, 1ull << 48, "body bytes arrived, all connections (256 MiB)")
        .Number("queue-limit", options.queueLimit, 0, 1ull << 48, "bytes held for sending per connection (32 MiB)")
        .Number("header-timeout", header, 0, 86400, "seconds a started header may take; 0: none (10)")
        .Number("body-timeout", body, 0, 86400, "seconds a started body may take; 0: none (30)")
        .Number("idle-timeout", idle, 0, 86400, "seconds quiet between messages; 0: none (0)")
        .Number("close-timeout", close, 0, 86400, "seconds a peer has to take a closing queue (10)")
        .Number("count", count, 0, 1u << 30, "stop after N connections have closed")
        .Text("tls-cert", tlsCert, "FILE", "TLS with this certificate chain (PEM)")
        .Text("tls-key", tlsKey, "FILE", "and this private key (PEM, readable by its owner only)")
        .Text("tls-ca", tlsCa, "FILE", "require client certificates from this CA (PEM)")
        .Parse(argc, argv);
    options.allowPeers = allow == "anyone" ? IPC_PeerAccess::Anyone : allow == "group" ? IPC_PeerAccess::Group : IPC_PeerAccess::User;
    options.headerDeadline = std::chrono::seconds(header);
    options.bodyDeadline = std::chrono::seconds(body);
    options.idleTimeout = std::chrono::seconds(idle);
    options.closeDeadline = std::chrono::seconds(close);
    if ((options.tls.enabled = !tlsCert.empty() || !tlsKey.empty() || !tlsCa.empty())) {
        options.tls.certFile = tlsCert, options.tls.keyFile = tlsKey, options.tls.caFile = tlsCa;
        if (!tlsCa.empty())
            options.tls.clientCerts = IPC_TlsConfig::ClientCerts::Required;
    }
    Vsk_BlockSignals({SIGTERM, SIGINT});  // read by the loop's signalfd, before any thread starts
    Vsk_EventLoop loop;
    IPC_Server server(loop, options);
    bool draining = false, stopNow = false;
    const auto stop = [&](int) {
        stopNow = draining;  // a second signal ends at once
        if (!draining)
            draining = true, server.Stop();
    };
    for (int s : {SIGTERM, SIGINT})
        if (loop.OnSignal(s, stop) != 0)
            return std::fprintf(stderr, "cannot take signal %d: %s\n", s, IPC_ErrorText(IPC_ERR_OS_BASE + errno)), 1;
    server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
        if (c.Send(type, data, length) != 0)
            c.Abort();  // its queue is full: a peer that does not read
    };
    server.onClose = [&](IPC_Connection& c, bool clean) {
        if (++closed, !clean)
            std::fprintf(stderr, "connection %s: %s%s%s\n", c.Peer(), IPC_ErrorText(VskGError.Get()),
                         *c.TlsError() != '\0' ? ": " : "", c.TlsError());
    };
    if ((listen.empty() || args.Given("port")) && server.Listen(port) != 0)
        return std::fprintf(stderr, "cannot listen: %s\n", IPC_ErrorText(VskGError.Get())), 1;
    if (listen.empty() || args.Given("port"))
        std::printf("listening on port %d\n", server.Port());
    for (const std::string& address : listen) {
        if (server.Listen(address.c_str()) != 0)
            return std::fprintf(stderr, "cannot listen on %s: %s\n", address.c_str(), IPC_ErrorText(VskGError.Get())), 1;
        std::printf("listening on %s\n", server.Addresses().back().Text().c_str());
    }
    std::fflush(stdout);
    while (!stopNow && !(draining && server.Connections() == 0) && (count == 0 || closed < count))
        loop.RunOnce(-1);  // every way out is set by a callback of the loop
    const IPC_ServerStats s = server.Stats();
    std::printf("served %zu connections\n", closed);
    std::printf("refused: oversize %llu budget %llu queue-full %llu header-deadline %llu body-deadline %llu "
                "close-deadline %llu idle %llu evicted %llu\n",
                (unsigned long long)s.oversize, (unsigned long long)s.budget, (unsigned long long)s.queueFull,
                (unsigned long long)s.headerDeadline, (unsigned long long)s.bodyDeadline,
                (unsigned long long)s.closeDeadline, (unsigned long long)s.idleTimeout,
                (unsigned long long)s.evicted);
}
