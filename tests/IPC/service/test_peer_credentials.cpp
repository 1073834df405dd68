// Who may connect to a server's Unix socket, tested with a real second user:
// a child process that drops to uid nobody and sends one message. The
// credential check alone (the file opened to everyone, only the own user
// allowed), the same peer served when anyone is allowed, and the file mode
// alone (0600 keeps nobody out before any check). Needs root to change user.
#include "IPC/IPC_Errors.h"
#include "support/AddressSupport.h"
#include "support/TestSupport.h"
#include "support/Wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

constexpr unsigned int kNobody = 65534;

// How the child's try ended (its exit status).
enum ChildEnd { Served = 0, SetupFailed = 1, ConnectDenied = 2, ClosedUnanswered = 3, Other = 4 };

// In the child: become nobody (in group `gid`), connect to `path`, send one message, wait
// (at most 5 s) for its 16-byte echo. Only system calls: the child of a
// test process must not touch the parent's loop or log.
[[noreturn]] void TryAsNobody(const std::string& path, unsigned int gid)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(kNobody) != 0)
        ::_exit(SetupFailed);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ::_exit(errno == EACCES ? ConnectDenied : Other);
    const std::string frame = ipctest::Frame(7, "ping");
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        ::_exit(ClosedUnanswered);  // reset on a closed socket
    char echo[16];
    std::size_t got = 0;
    while (got < sizeof echo) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            ::_exit(Other);
        const ssize_t n = ::recv(fd, echo + got, sizeof echo - got, 0);
        if (n <= 0)
            ::_exit(ClosedUnanswered);
        got += static_cast<std::size_t>(n);
    }
    ::_exit(std::string(echo, sizeof echo) == frame ? Served : Other);
}

struct Case {
    const char* scenario;
    IPC_PeerAccess allow;
    int chmodTo;  // the file's mode changed after Listen, or -1
    bool serversGroup;  // the child keeps the server's group instead of nobody's
    ChildEnd expected;
    std::size_t refused;
    std::size_t opened;
};

class PeerCredentials : public ::testing::TestWithParam<Case> {};

TEST_P(PeerCredentials, NobodyAsAPeer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as uid nobody";
    const Case& c = GetParam();
    ipctest::TempFolder dir;
    Vsk_EventLoop loop;
    IPC_Options options;
    options.allowPeers = c.allow;
    ipctest::EchoServer echo(loop, options);
    const std::string path = dir.File("guarded.sock");
    ASSERT_EQ(echo.server.Listen(("unix:" + path).c_str()), 0) << VskGError.Get();
    if (c.chmodTo >= 0) {
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.chmodTo)), 0);
    }

    ipctest::LogCapture log(3);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        TryAsNobody(path, c.serversGroup ? ::getegid() : kNobody);
    int status = 0;
    bool reaped = false;
    // The loop serves the child; a short tick looks for its end.
    const Vsk_EventLoop::TimerId tick = loop.RunEvery(std::chrono::milliseconds(5), [&] {
        reaped = reaped || ::waitpid(child, &status, WNOHANG) == child;
    });
    const bool ended = loop.RunUntil([&] { return reaped; }, std::chrono::seconds(20));
    loop.CancelTimer(tick);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.scenario;
    EXPECT_EQ(echo.server.Refused(), c.refused) << c.scenario;
    EXPECT_EQ(echo.peers.size(), c.opened) << c.scenario;
    if (c.opened == 1) {
        EXPECT_TRUE(echo.credentials[0].known);
        EXPECT_EQ(echo.credentials[0].uid, kNobody);
        EXPECT_EQ(echo.credentials[0].pid, child);
    }
    // A refusal is logged once, at severity 3, with the peer's pid and uid.
    const std::string who = "pid " + std::to_string(child) + " uid " + std::to_string(kNobody) + " ";
    int refusals = 0;
    for (std::size_t i = 0; i < log.records().size(); ++i) {
        const Vsk_LogRecord& r = log.records()[i];
        if (r.text.find(who) != std::string::npos) {
            ++refusals;
            EXPECT_EQ(r.severity, 3);
            EXPECT_EQ(log.codes()[i], IPC_ERR_PEER_NOT_ALLOWED);
        }
    }
    EXPECT_EQ(refusals, static_cast<int>(c.refused)) << c.scenario;
}

INSTANTIATE_TEST_SUITE_P(
    Access, PeerCredentials,
    ::testing::Values(
        // The check alone: the file lets anyone connect, only the own user is allowed.
        Case{"CheckAlone", IPC_PeerAccess::User, 0666, false, ClosedUnanswered, 1, 0},
        // The same peer when anyone is allowed (the option's own mode, 0666).
        Case{"AnyoneServed", IPC_PeerAccess::Anyone, -1, false, Served, 0, 1},
        // The file mode alone: 0600 refuses nobody's connect before any check.
        Case{"ModeAlone", IPC_PeerAccess::User, -1, false, ConnectDenied, 0, 0},
        // Group: 0660, and nobody is not in the server's group.
        Case{"GroupModeKeepsOthersOut", IPC_PeerAccess::Group, -1, false, ConnectDenied, 0, 0},
        // Group: another user in the server's group passes the mode and the check.
        Case{"GroupServed", IPC_PeerAccess::Group, -1, true, Served, 0, 1},
        // The same user under User: the check alone refuses it (the file opened to all).
        Case{"GroupMemberRefusedUnderUser", IPC_PeerAccess::User, 0666, true, ClosedUnanswered, 1, 0}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.scenario); });

}  // namespace
