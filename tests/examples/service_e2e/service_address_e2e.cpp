// The service examples on every kind of address, as processes: the server
// on a Unix socket and on ::1 at once (--listen twice), the client reaching
// each with --connect; and each tool's clear refusal, with a non-zero exit,
// of an address it cannot parse, resolve or reach; the client finding the
// server by --service through SRV records of a nameserver of the test's own.
//
//   service_address_e2e SERVER CLIENT [gtest options]
#include "support/AddressSupport.h"
#include "support/DnsResponder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

std::string serverPath, clientPath;

// A program with its standard output and error in one pipe.
struct Process {
    pid_t pid = -1;
    int out = -1;

    explicit Process(const std::vector<std::string>& args)
    {
        int p[2];
        if (::pipe(p) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, p[1], 1);
        posix_spawn_file_actions_adddup2(&actions, p[1], 2);
        posix_spawn_file_actions_addclose(&actions, p[0]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(p[1]);
        out = p[0];
    }
    ~Process()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // One line of output, waiting at most 10 s for it.
    std::string Line()
    {
        std::string line;
        char c;
        pollfd p{out, POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1 && ::read(out, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }
    // Its exit status and the rest of its output.
    int Wait(std::string& output)
    {
        int status = 0;
        const bool ended = ::waitpid(pid, &status, 0) == pid;
        pid = -1;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out, buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// One server on a Unix socket and on ::1 (or 127.0.0.1), each reached by
// the client with --connect.
TEST(ServiceAddresses, ServerOnTwoAddressesClientReachesEach)
{
    ipctest::TempFolder dir;
    const std::string unixAddress = dir.Unix("echo.sock");
    const std::string ipAddress = ipctest::HasIPv6Loopback() ? "[::1]:0" : "127.0.0.1:0";
    Process server({serverPath, "--listen", unixAddress, "--listen", ipAddress, "--count", "2"});
    EXPECT_EQ(server.Line(), "listening on " + unixAddress);
    const std::string second = server.Line();
    ASSERT_EQ(second.rfind("listening on ", 0), 0u) << second;
    for (const std::string& address : {unixAddress, second.substr(13)}) {
        Process client({clientPath, "--connect", address, "--count", "20"});
        std::string output;
        EXPECT_EQ(client.Wait(output), 0) << address << ": " << output;
    }
    std::string output;
    EXPECT_EQ(server.Wait(output), 0);
    EXPECT_EQ(output.rfind("served 2 connections\n", 0), 0u) << output;
}

struct Refusal {
    const char* scenario;
    bool server;          // the server's --listen, else the client's --connect
    const char* address;
    int status;
    const char* message;  // in its output
};

// Each refusal names the address or the reason, and exits non-zero.
TEST(ServiceAddresses, UnusableAddressesRefusedClearly)
{
    ipctest::BoundPort refusing;
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
    const Refusal cases[] = {
        {"ServerMalformed", true, "127.0.0.1", 1, "cannot listen on 127.0.0.1: IPC_ERR_BAD_ADDRESS"},
        {"ServerPathTooLong", true, nullptr, 1, "IPC_ERR_PATH_TOO_LONG"},
        {"ClientMalformed", false, "::1:5", 1, "cannot connect to ::1:5: IPC_ERR_BAD_ADDRESS"},
        {"ClientUnreachable", false, refused.c_str(), 1, "cannot reach the server: IPC_ERR_OS_BASE + ECONNREFUSED"},
        {"ClientNoSuchSocket", false, "unix:/nonexistent/echo.sock", 1, "cannot reach the server: IPC_ERR_OS_BASE + ENOENT"},
    };
    const std::string longPath = "unix:/" + std::string(120, 'p');
    for (const Refusal& c : cases) {
        const std::string address = c.address != nullptr ? c.address : longPath;
        Process p(c.server ? std::vector<std::string>{serverPath, "--listen", address}
                           : std::vector<std::string>{clientPath, "--connect", address, "--count", "1"});
        std::string output;
        EXPECT_EQ(p.Wait(output), c.status) << c.scenario << ": " << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.scenario << ": " << output;
    }
}

// --service with --service-domain and --nameserver: the server found
// through the test's nameserver; a service it does not know exits 1 naming
// the code.
TEST(ServiceAddresses, ClientFindsTheServiceThroughSrvRecords)
{
    ipctest::DnsResponder dns;
    ASSERT_NE(dns.Port(), 0);
    Process server({serverPath, "--listen", "127.0.0.1:0", "--count", "1"});
    const std::string listening = server.Line();
    ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
    const unsigned port = static_cast<unsigned>(std::stoul(listening.substr(23)));
    ipctest::DnsResponder::Entry records, host;
    records.srv = {{10, 1, port, "echo-host.svc.test"}};
    host.a = {"127.0.0.1"};
    dns.Set("_echo._tcp.svc.test", records);
    dns.Set("echo-host.svc.test", host);
    const std::vector<std::string> byService = {clientPath, "--service-domain", "svc.test", "--nameserver",
                                                dns.Server(), "--count", "5", "--service"};
    std::vector<std::string> args = byService;
    args.push_back("echo");
    Process client(args);
    std::string output;
    EXPECT_EQ(client.Wait(output), 0) << output;
    EXPECT_NE(output.find("5 of 5 sent; all echoes intact"), std::string::npos) << output;
    EXPECT_EQ(server.Wait(output), 0) << output;

    args = byService;
    args.push_back("nosuch");
    Process missing(args);
    output.clear();
    EXPECT_EQ(missing.Wait(output), 1) << output;
    EXPECT_NE(output.find("cannot reach the server: IPC_ERR_SERVICE_NOT_FOUND"), std::string::npos) << output;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: service_address_e2e SERVER CLIENT [gtest options]\n");
        return 2;
    }
    serverPath = argv[1];
    clientPath = argv[2];
    return RUN_ALL_TESTS();
}
