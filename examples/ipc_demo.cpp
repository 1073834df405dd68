// ipc_demo: an echo service and a client on ACE reactors, reached by name.
//
//   ipc_demo [--messages N] [--max-message BYTES] [--seconds S] [--budget BYTES]
//            [--header-timeout S] [--body-timeout S] [--idle-timeout S] [--port P]
//
// Starts the echo service as a second process (this program with
// --service), lets the client find it through the ports file with
// OpenConnection("echo"), sends messages of assorted sizes from empty to
// several MiB, checks every echoed byte, and shows that the service refuses
// a header announcing more than its maximum message size. Prints a summary,
// with the failure records of both processes, and exits 0 only if every
// message came back intact.
//
// The demo's protocol: every message is echoed, type and body unchanged,
// except one type that the demo reserves, kEndOfSession (-2147483648) with
// an empty body: the client's last message, after which the service closes
// the connection. Every other message is legal and answered, also type -1
// with an empty body (the client sends one).
//
// The service opens its listener by the same name, with
// InitService("echo"): it listens on 127.0.0.1 at the port the ports file
// names, and reports that port to the demo.
//
// The service guards its memory with the library's admission policy: a
// header announcing more than --max-message bytes closes that connection
// before anything is allocated; a body is received into address space
// committed as its bytes arrive, each read paid from --budget (the arrived
// body bytes of all its connections together), and a body that finds it
// spent waits; a header whose first bytes came must be complete within
// --header-timeout seconds, a body must arrive within --body-timeout seconds
// of its header, and a connection waiting for a header longer than
// --idle-timeout seconds (0, the default: no limit) is closed; one reactor
// timer checks these deadlines for every connection. At the descriptor
// limit the connection silent longest without a message makes room. It reads a connection's next
// header only after the echo has gone, so a connection holds at most one
// body: --max-message bytes (16 MiB by default).
//
// Both processes run on IPC_AceReactor (epoll: no limit of 1,024 handles)
// and raise their descriptor limit to the hard limit first. Every
// connection has TCP keepalive on. A client that leaves between two messages
// without the end of session is a clean end: the service logs it at
// severity 6 and does not count it among its failures.
//
// The ports file is "$VOSKE_ROOT/cfg/Vsk/ports". Without VOSKE_ROOT the demo
// writes one under a temporary root, naming --port or a free port; with
// it, the file is used as it is.
//
// The parts: demo/DemoService (the service), demo/DemoClient (the client and
// its checks), demo/ServiceProcess (the second process and the ports file),
// demo/DemoCommon (what both sides agree on).
#include "ProgramOptions.h"
#include "demo/DemoClient.h"
#include "demo/DemoCommon.h"
#include "demo/DemoService.h"
#include "demo/ServiceProcess.h"
#include "framework/Vsk_LogFile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace demo;

int RunDemo(std::size_t count, int port, const ServiceLimits& limits, int seconds)
{
    const char* userRoot = std::getenv("VOSKE_ROOT");
    const bool ownRoot = userRoot == nullptr || *userRoot == '\0';
    TemporaryRoot root;
    const std::string portsFile = ownRoot ? std::string() : std::string(userRoot) + "/cfg/Vsk/ports";

    std::unique_ptr<ServiceProcess> service;
    int listening = -1;
    // A free port can be taken by another process before the service binds
    // it: then the demo tries another.
    for (int attempt = 0; attempt < 3 && listening <= 0; ++attempt) {
        if (ownRoot) {
            const int listed = port != 0 ? port : FreeLoopbackPort();
            if (listed <= 0 || !root.Create(listed)) {
                std::fprintf(stderr, "ipc_demo: cannot write a ports file\n");
                return 1;
            }
        }
        service = std::make_unique<ServiceProcess>();
        // The service gets a little longer than the client, then ends by itself.
        listening = service->Start(limits, seconds + 30);
        if (!ownRoot || port != 0)
            break;
    }
    const std::string file = ownRoot ? root.File() : portsFile;
    if (listening <= 0) {
        service->Stop();
        std::fprintf(stderr, "ipc_demo: the echo service did not start listening on the port %s names for \"%s\"\n",
                     file.c_str(), kServiceName);
        for (const std::string& line : service->Records())
            std::fprintf(stderr, "  %s\n", line.c_str());
        return 1;
    }

    std::vector<Vsk_LogRecord> failures;
    VskGLog.SetSink([&failures](const Vsk_LogRecord& r) {
        if (r.severity <= 4)
            failures.push_back(r);
        else
            std::fprintf(stderr, "[%d] %s: %s", r.severity, r.function.c_str(), r.text.c_str());
    });
    const std::vector<std::size_t> sizes = MessageSizes(count, limits.maxMessage);
    const ExchangeStats stats = RunClient(sizes, seconds);
    const bool refused = OversizeHeaderIsRefused(listening);
    const int serviceStatus = service->Stop();
    VskGLog.SetSink({});

    const bool ok = !stats.timedOut && stats.errors == 0 && stats.corrupted == 0 && stats.messages == sizes.size() &&
                    refused && serviceStatus == 0;
    const double mib = 1024.0 * 1024.0;
    std::printf("ipc_demo: echo service \"%s\" on 127.0.0.1:%d (ports file %s)\n", kServiceName, listening,
                file.c_str());
    std::printf("  messages   %zu of %zu echoed intact, %d corrupted\n", stats.messages, sizes.size(),
                stats.corrupted);
    std::printf("  bytes      %llu sent, %llu echoed (%.1f MiB each way), largest message %zu bytes\n",
                stats.bytesSent, stats.bytesEchoed, static_cast<double>(stats.bytesSent) / mib, stats.largest);
    std::printf("  elapsed    %.3f s%s\n", stats.elapsed, stats.timedOut ? " (time limit reached)" : "");
    if (stats.elapsed > 0)
        std::printf("  rate       %.0f messages/s, %.1f MiB/s each way\n",
                    static_cast<double>(stats.messages) / stats.elapsed,
                    static_cast<double>(stats.bytesEchoed) / mib / stats.elapsed);
    std::printf("  oversize   header announcing 4294967295 bytes (maximum %lu): %s\n", limits.maxMessage,
                refused ? "refused, connection closed by the service" : "NOT refused");
    std::printf("  service    %s\n", serviceStatus == 0 ? "ended cleanly" : "did not end cleanly");
    std::printf("  log        client: %zu record(s) at failure level\n", failures.size());
    for (const Vsk_LogRecord& r : failures)
        std::printf("             [%d] %s: %s", r.severity, r.function.c_str(), r.text.c_str());
    std::printf("             service: %zu record(s) at failure level%s\n", service->Failures(),
                refused ? " (the oversize refusal is expected)" : "");
    for (const std::string& line : service->Records())
        std::printf("             %s\n", line.c_str());
    if (service->Failures() > service->Records().size())
        std::printf("             (%zu more not shown)\n", service->Failures() - service->Records().size());
    std::printf("  result     %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    bool serviceMode = false;
    int port = 0, reportFd = -1, seconds = 120;
    std::size_t count = 2000;
    ServiceLimits limits;
    ProgramOptions::Parser options("ipc_demo", "[options]");
    options.Number("messages", count, 1, 1000000, "messages to exchange (2000)")
        .Number("max-message", limits.maxMessage, 0, 0xFFFFFFFFul,
                "longest body the service accepts, in bytes (16777216)")
        .Number("seconds", seconds, 1, 86400, "time limit of the exchange (120)")
        .Number("budget", limits.budget, 0, 1ull << 48,
                "bytes of bodies the service holds, all connections together (268435456)")
        .Number("header-timeout", limits.headerTimeout, 0, 86400,
                "seconds the service waits for a header whose first bytes came; 0: no limit (10)")
        .Number("body-timeout", limits.bodyTimeout, 0, 86400,
                "seconds the service waits for a body after its header; 0: no limit (30)")
        .Number("idle-timeout", limits.idleTimeout, 0, 86400,
                "seconds the service waits for a header; 0: no limit (0)")
        .Number("port", port, 0, 65535,
                "the port the demo's own ports file names for the service; 0 picks a free one (0)")
        .Flag("service", serviceMode, "run as the echo service (the demo starts it itself)")
        .Number("report-fd", reportFd, 0, INT_MAX, "with --service: where to report the port and the failures");
    options.Parse(argc, argv);
    if (serviceMode) {
        if (!options.Given("report-fd"))
            options.Fail("--service needs --report-fd");
        if (options.Given("port"))
            options.Fail("--service takes its port from the ports file, not --port");
        return RunService(reportFd, limits, seconds);
    }
    return RunDemo(count, port, limits, seconds);
}
