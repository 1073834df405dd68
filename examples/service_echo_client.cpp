// service_echo_client: sends --count messages of random sizes to an echo
// server on IPC_Client, one at a time, and checks every echo byte for byte.
// With --tls-ca it runs TLS and verifies the server against that CA and the
// host (or --tls-name); --tls-cert and --tls-key give a client certificate.
// A failed handshake or verification exits 1 with the reason. --service
// finds the server by name: in the ports file, or with --service-domain
// through the DNS SRV records _NAME._tcp.DOMAIN (--nameserver in place of
// the system's).
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Service.h"
#include "ProgramOptions.h"
#include "SoakRun.h"
#include "framework/Vsk_GError.h"
#include <cstring>
#include <random>
#include <string>
// Turns the command line into IPC_Options, then either hands over to RunSoak or runs a ping-pong
// exchange on one event loop. The exchange is driven by the client's callbacks: onOpen sends a
// message, onMessage compares the echo and calls onOpen again for the next one, and onClose or
// onConnectFailed sets ended, which stops the loop. The callbacks share body, sent, failure and
// ended by reference, so at most one message may be outstanding. Exit status 0 needs both ended
// and an empty failure text.
int main(int argc, char** argv)
{
    // failure starts non-empty on purpose: only the last good echo clears it, so a connection that
    // closes before that, even cleanly, counts as a failure.
    std::string host = "127.0.0.1", connect, body, failure = "the connection ended early ";  // body: awaiting its echo
    std::size_t port = 0, count = 40, maxSize = 1 << 20, sent = 0;
    IPC_Options options;
    std::size_t soak = 0, rate = 0, userTimeout = 0;
    bool reconnect = false;
    std::string keepAlive;
    std::string tlsCa, tlsName, tlsCert, tlsKey;
    std::string service;
    ProgramOptions::Parser parser("service_echo_client", "--port P [--host A] | --connect ADDRESS | --service NAME [--service-domain DOMAIN [--nameserver A:P]]; [--count N] [--max-size BYTES] [--block N]"
                                  " [--tls-ca FILE [--tls-name NAME] [--tls-cert FILE --tls-key FILE]]"
                                  " [--soak SECONDS [--reconnect] [--rate N]] [--user-timeout MS] [--keepalive I,N,P]");
    parser
        .Number("port", port, 1, 65535, "the server's port").Text("host", host, "A", "its IPv4 address (127.0.0.1)")
        .Text("connect", connect, "ADDRESS", "the server at a.b.c.d:P, [v6]:P, name:P or unix:/path instead")
        .Text("service", service, "NAME", "the server of this service (the ports file, or DNS with --service-domain)")
        .Text("service-domain", options.serviceDomain, "DOMAIN", "find --service by its SRV records _NAME._tcp.DOMAIN")
        .Texts("nameserver", options.nameServers, "A:P", "ask this nameserver (a.b.c.d:P, [v6]:P), not the system's")
        .Number("count", count, 1, 1u << 30, "messages to send (40)")
        .Number("max-size", maxSize, 0, 1u << 24, "largest body; sizes are drawn from 0 to it (1 MiB)")
        .Number("block", options.blockSize, 12, 1 << 20, "message block size; the server's (12)")
        .Text("tls-ca", tlsCa, "FILE", "TLS, the server verified against this CA (PEM)")
        .Text("tls-name", tlsName, "NAME", "the name the server's certificate must carry (the host)")
        .Text("tls-cert", tlsCert, "FILE", "a client certificate (PEM)")
        .Text("tls-key", tlsKey, "FILE", "its private key (PEM, readable by its owner only)")
        .Number("soak", soak, 1, 1u << 30, "check numbered messages for this long; prints the counts last")
        .Flag("reconnect", reconnect, "with --soak: connect again after a broken connection")
        .Number("rate", rate, 1, 1u << 24, "with --soak: at most N messages a second")
        .Number("user-timeout", userTimeout, 1, 1u << 30, "fail a connection whose data stays unacknowledged MS")
        .Text("keepalive", keepAlive, "I,N,P", "keepalive: idle seconds, probe interval seconds, probes (60,10,6)")
        .Parse(argc, argv);
    if ((options.tls.enabled = !tlsCa.empty() || !tlsName.empty() || !tlsCert.empty()))
        options.tls.caFile = tlsCa, options.tls.serverName = tlsName, options.tls.certFile = tlsCert, options.tls.keyFile = tlsKey;
    // Without --user-timeout this passes zero.
    options.userTimeout = std::chrono::milliseconds(userTimeout);
    if (!keepAlive.empty()) {
        int idle = 0, interval = 0, probes = 0;
        char end = 0;
        // The trailing %c catches leftover text: "60,10,6" converts three items and passes,
        // "60,10,6x" converts four and "60,10" two, so both are rejected.
        if (std::sscanf(keepAlive.c_str(), "%d,%d,%d%c", &idle, &interval, &probes, &end) != 3 || idle < 1 ||
            interval < 1 || probes < 1)
            parser.Fail("bad value for --keepalive: \"" + keepAlive + "\" (three positive numbers: I,N,P)");
        options.keepAliveIdleSeconds = idle, options.keepAliveIntervalSeconds = interval, options.keepAliveProbes = probes;
    }
    if (soak > 0 && !service.empty())
        parser.Fail("--soak takes --host and --port, not --service");
    // Soak mode ends here; rate and reconnect have no effect on the plain exchange below.
    if (soak > 0)
        return RunSoak(host, static_cast<int>(port), options, soak, rate, reconnect, maxSize);
    // The fixed seed makes a run repeatable: the same build with the same --max-size draws the
    // same sizes and bytes.
    std::mt19937 random(1);
    Vsk_EventLoop loop;
    IPC_Client client(loop, options);
    bool ended = false;
    // Also called by onMessage for each later message. It overwrites body, so it may run only once
    // the previous echo has been compared.
    client.onOpen = [&](IPC_Connection& c) {
        body.resize(std::uniform_int_distribution<std::size_t>(0, maxSize)(random));
        for (char& b : body) b = static_cast<char>(random());
        // The message type is the zero-based message number, taken before sent is incremented.
        c.Send(static_cast<int>(sent++), body.data(), body.size());
    };
    client.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
        // sent already counts the message in flight, so its echo must carry type sent - 1: after
        // the first send sent is 1 and type 0 is expected. The length is compared before memcmp,
        // which keeps the comparison within body.
        if (type != static_cast<int>(sent - 1) || length != body.size() || std::memcmp(data, body.data(), length) != 0)
            return failure = "echo " + std::to_string(sent) + " differs", c.Abort();
        // With --count 40 the types run from 0 to 39; the echo of 39 finds sent at 40, clears
        // failure and closes.
        sent < count ? client.onOpen(c) : (failure.clear(), c.Close());  // the next message, or the end
    };
    client.onClose = [&](IPC_Connection& c, bool clean) {
        // The error text is appended, so an earlier reason such as a differing echo is kept. An
        // unclean close after the last echo fills the cleared text again and fails the run.
        ended = true, failure += clean ? "" : IPC_ErrorText(VskGError.Get());
        if (!clean && *c.TlsError() != '\0')
            failure = failure + ": " + c.TlsError();
    };
    client.onConnectFailed = [&](unsigned long code) { ended = true, failure = "cannot reach the server: " + std::string(IPC_ErrorText(code)); };
    // --service takes precedence over --connect, and --connect over --host with --port. Zero means
    // the attempt has started; its outcome arrives later through the callbacks.
    const int started = !service.empty() ? client.ConnectService(service.c_str())
                        : connect.empty() ? client.Connect(host.c_str(), static_cast<int>(port))
                                          : client.Connect(connect.c_str());
    // If the loop returns at the time limit, ended is still false and the exit status is 1.
    if (started == 0)
        loop.RunUntil([&] { return ended; }, std::chrono::minutes(1));
    else
        failure = "cannot connect to " + (!service.empty() ? service : connect.empty() ? host : connect) + ": " +
                  IPC_ErrorText(VskGError.Get());
    std::printf("service_echo_client: %zu of %zu sent; %s\n", sent, count, failure.empty() ? "all echoes intact" : failure.c_str());
    return ended && failure.empty() ? 0 : 1;
}
