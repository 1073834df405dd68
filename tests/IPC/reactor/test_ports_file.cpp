// Services by name: the ports file as the listening endpoint and the
// reactor binding read it, and a listener opened by service name.
#include "IPC/IPC_InetListener.h"
#include "framework/Conf_Params.h"
#include "framework/Vsk_GError.h"
#include "support/AceSupport.h"
#include "support/ConnRecorders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ace/Select_Reactor.h>

#include <arpa/inet.h>
#include <cerrno>
#include <ostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

constexpr unsigned long kSentinel = 4242;
constexpr int kUntouched = -12345;

// A port that was free a moment ago.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int port = LocalPort(fd);
    ::close(fd);
    return port;
}

// A connect to host:port; 0, or the errno of the refusal.
int connectError(const char* host, int port, int* connected)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = inet_addr(host);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    if (rc == 0 && connected != nullptr)
        *connected = fd;
    else
        ::close(fd);
    return rc;
}

in_addr_t boundAddress(SOCKET s)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&local), &length);
    return local.sin_addr.s_addr;
}

}  // namespace

// A listener opened by service name listens at the file's port, on
// 127.0.0.1 only unless asked for every address, and accepts there; the
// wide-character name reaches the same entry.
TEST(PortsFile, ListenerOpenedByNameListensWhereAsked)
{
    using Address = IPC_InetListener::ServiceAddress;
    const struct {
        const char* scenario;
        Address address;
        bool wide;
        in_addr_t bound;
        int elsewhere;  // what a connect to 127.0.0.2 answers
    } cases[] = {
        {"loopback", Address::Loopback, false, htonl(INADDR_LOOPBACK), ECONNREFUSED},
        {"loopback, wide name", Address::Loopback, true, htonl(INADDR_LOOPBACK), ECONNREFUSED},
        {"every address", Address::Any, false, htonl(INADDR_ANY), 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        TempRoot root;
        const int port = freePort();
        root.WritePorts("other = 1\nsvc = " + std::to_string(port) + "  # the test service\n");
        LogCapture log(3);
        RecordingListener listener(nullptr, &log);
        EXPECT_EQ(listener.Port(), -1);

        ASSERT_EQ(k.wide ? listener.InitService(L"svc", k.address) : listener.InitService("svc", k.address),
                  0);

        const SOCKET s = listener.lastSelected;
        EXPECT_EQ(listener.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::IN)}));
        EXPECT_EQ(listener.Port(), port);
        EXPECT_EQ(boundAddress(s), k.bound);
        int client = -1;
        ASSERT_EQ(connectError("127.0.0.1", port, &client), 0);
        ASSERT_TRUE(WaitReadable(static_cast<int>(s)));
        EXPECT_EQ(listener.NetEvent(s, Vsk_Listener::IN), 0);
        ASSERT_EQ(listener.accepted.size(), 1u);
        EXPECT_GE(listener.accepted[0], 0);
        int other = -1;
        EXPECT_EQ(connectError("127.0.0.2", port, &other), k.elsewhere);
        EXPECT_TRUE(log.records().empty());
        ::close(client);
        if (other >= 0)
            ::close(other);
        listener.Terminate();
        EXPECT_EQ(listener.Port(), port);
    }
}

// The reactor binding's OpenConnection() of the same name reaches it.
TEST(PortsFile, OpenConnectionReachesTheServiceOfTheSameName)
{
    TempRoot root;
    root.WritePorts("echo = " + std::to_string(freePort()) + "\n");
    RecordingListener listener;
    ASSERT_EQ(listener.InitService("echo"), 0);
    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    AceProbe probe(&reactor);

    ASSERT_EQ(probe.OpenConnection("echo"), 0);

    ASSERT_TRUE(WaitReadable(static_cast<int>(listener.lastSelected)));
    EXPECT_EQ(listener.NetEvent(listener.lastSelected, Vsk_Listener::IN), 0);
    ASSERT_EQ(listener.accepted.size(), 1u);
    EXPECT_GE(listener.accepted[0], 0);
    probe.CloseConnection();
    listener.Terminate();
}

// A name the file does not give a port: one record, -1, no code and no
// Error(); the listener stays idle and can still listen.
TEST(PortsFile, ServiceWithoutAPortIsRefusedWithARecord)
{
    const struct {
        const char* scenario;
        const char* content;  // nullptr: no file
        std::vector<std::string> texts;
    } cases[] = {
        {"no file", nullptr, {"Fail to open ports file \n"}},
        {"no entry", "other = 4000\n", {"Fail to get port number for svc \n"}},
        {"not a number", "svc = 40x0\n", {"", "Fail to get port number for svc \n"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        TempRoot root;
        if (k.content != nullptr)
            root.WritePorts(k.content);
        LogCapture log(3);
        RecordingListener listener(nullptr, &log);
        const int before = OpenDescriptorCount();
        VskGError.Set(kSentinel);

        EXPECT_EQ(listener.InitService("svc"), -1);

        EXPECT_EQ(VskGError.Get(), kSentinel);
        EXPECT_TRUE(listener.events.empty());
        EXPECT_EQ(listener.Port(), -1);
        EXPECT_EQ(OpenDescriptorCount(), before);
        ASSERT_EQ(log.records().size(), k.texts.size());
        const Vsk_LogRecord& last = log.records().back();
        EXPECT_EQ(last.text, k.texts.back());
        EXPECT_EQ(last.function, "IPC_InetListener::InitService");
        EXPECT_EQ(last.severity, 3);
        EXPECT_EQ(last.file, "IPC/IPC_InetListener.cpp");
        EXPECT_EQ(listener.Init(0), 0);
        EXPECT_EQ(listener.Port(), LocalPort(static_cast<int>(listener.lastSelected)));
        listener.Terminate();
    }
}

namespace {

// A record expected from the ports file: its function and the pieces of its
// text (the file's name is checked for every record).
struct Expected {
    const char* function;
    std::vector<std::string> pieces;
};

struct PortsCase {
    const char* scenario;
    const char* content;
    int result;  // GetPort's answer for "echo"
    int port;    // what it stored
    std::vector<Expected> records;
};

// Test names carry the scenario; printing it keeps the output short.
void PrintTo(const PortsCase& c, std::ostream* os)
{
    *os << c.scenario;
}

class PortsEntries : public ::testing::TestWithParam<PortsCase> {};

}  // namespace

TEST_P(PortsEntries, PortAndRecords)
{
    const PortsCase& c = GetParam();
    TempRoot root;
    root.WritePorts(c.content);
    LogCapture log(3);
    Conf_Params params;
    ASSERT_NE(params.ReadFile(Conf_Params::kPortsRootVariable, Conf_Params::kPortsFile), -1);
    int port = kUntouched;
    EXPECT_EQ(params.GetPort("echo", &port), c.result);
    EXPECT_EQ(port, c.port);
    ASSERT_EQ(log.records().size(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
        const Vsk_LogRecord& r = log.records()[i];
        EXPECT_EQ(r.function, c.records[i].function);
        EXPECT_EQ(r.severity, 3);
        EXPECT_NE(r.text.find(root.path() + "/cfg/Vsk/ports"), std::string::npos) << r.text;
        for (const std::string& piece : c.records[i].pieces)
            EXPECT_NE(r.text.find(piece), std::string::npos) << piece << " in " << r.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortsEntries,
    ::testing::Values(
        // a comment after the value, with or without a blank before it
        PortsCase{"TrailingComment", "echo = 4711  # the echo service\n", 0, 4711, {}},
        PortsCase{"CommentRightAfterTheValue", "echo=4711# x = 9\n", 0, 4711, {}},
        // the later entry counts; both lines are named
        PortsCase{"RepeatedName", "echo = 1000\nother = 5\necho = 2000\n", 0, 2000,
                  {{"Conf_Params::ReadFile", {"line 3", "echo", "line 1"}}}},
        PortsCase{"NotANumber", "echo = fast\n", -1, kUntouched,
                  {{"Conf_Params::GetPort", {"line 1", "echo", "fast"}}}},
        PortsCase{"OnlyAComment", "\n# ports\necho = # none yet\n", -1, kUntouched,
                  {{"Conf_Params::GetPort", {"line 3", "echo"}}}},
        // passed on all the same: the connector and the listener use its low 16 bits
        PortsCase{"AboveTheRange", "other = 1\necho = 70000\n", 0, 70000,
                  {{"Conf_Params::GetPort", {"line 2", "70000", "echo"}}}},
        PortsCase{"TopOfTheRange", "echo = 65535\n", 0, 65535, {}},
        PortsCase{"NoEntry", "other = 1\n", -1, kUntouched, {}}),
    [](const ::testing::TestParamInfo<PortsCase>& i) { return std::string(i.param.scenario); });
