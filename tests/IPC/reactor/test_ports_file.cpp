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
#include <fstream>
#include <functional>
#include <ostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What looking a service up by name left: the answer and the records, and
// whether anything beyond the log was touched (the register, Error(), the
// reactor or the loop, a descriptor).
struct Lookup {
    int result;
    std::vector<Vsk_LogRecord> records;
    bool touchedMore;
};

struct Reader {
    const char* name;
    Lookup (*lookUp)();
};

template <class Probe>
Lookup LookUpThroughTheBinding()
{
    RecordingReactorImpl impl;
    ACE_Reactor reactor(&impl);
    Probe probe(&reactor);
    const int before = OpenDescriptorCount();
    VskGError.Set(kSentinel);
    LogCapture log(7);
    const int result = probe.OpenConnection("svc");
    const bool touched = !impl.calls.empty() || !probe.errors.empty() || VskGError.Get() != kSentinel ||
                         OpenDescriptorCount() != before || probe.IsConnectionClosed() != 1;
    std::vector<Vsk_LogRecord> records = log.records();
    probe.CloseConnection();
    return {result, records, touched};
}

Lookup LookUpThroughTheListener()
{
    const int before = OpenDescriptorCount();
    VskGError.Set(kSentinel);
    LogCapture log(7);
    RecordingListener listener(nullptr, &log);
    const int result = listener.InitService("svc");
    const bool touched = !listener.events.empty() || VskGError.Get() != kSentinel || listener.Port() != -1 ||
                         OpenDescriptorCount() != before;
    std::vector<Vsk_LogRecord> records = log.records();
    listener.Terminate();
    return {result, records, touched};
}

const Reader kReaders[] = {
    {"listener", LookUpThroughTheListener},
    {"reactor binding", LookUpThroughTheBinding<AceProbe>},
    {"queued reactor binding", LookUpThroughTheBinding<AceQProbe>},
};

// Ends the program if a read of the ports file hangs (a FIFO opened to
// read waits for a writer), so that the fault fails the test instead of
// holding it.
class HangWatchdog {
public:
    HangWatchdog() { ::alarm(60); }
    ~HangWatchdog() { ::alarm(0); }
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;
};

void WriteFileOf(const std::string& path, std::size_t size, const std::string& start, const std::string& end)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << start;
    const std::string line = "# filler line of a ports file that is far too long\n";
    std::size_t left = size - start.size() - end.size();
    while (left >= line.size()) {
        out << line;
        left -= line.size();
    }
    out << std::string(left, '#') << end;
}

}  // namespace

// What is not a regular file of at most 1 MiB is refused before it is read
// and answered exactly as a missing file, with one record saying why first:
// no hang on a FIFO, no endless read of a device, no part of a large file
// (whose first line names the service at a port that listens).
TEST(PortsFile, WhatCannotBeReadSafelyIsAnsweredAsAMissingFile)
{
    const HangWatchdog watchdog;
    BoundPort listening;
    const struct {
        const char* scenario;
        std::function<void(const std::string&)> place;
        const char* why;
    } cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         ": a FIFO, not a regular file"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         ": a directory, not a regular file"},
        {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         ": a character device, not a regular file"},
        {"link to /dev/urandom", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/urandom", p.c_str()), 0); },
         ": a character device, not a regular file"},
        {"2 MiB file",
         [&](const std::string& p) {
             WriteFileOf(p, 2 * 1024 * 1024, "svc = " + std::to_string(listening.port()) + "\n", "\n");
         },
         ": 2097152 bytes, more than the 1048576 a configuration file may have"},
    };
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        Lookup missing;
        {
            TempRoot root;
            missing = reader.lookUp();
        }
        ASSERT_EQ(missing.result, -1);
        ASSERT_FALSE(missing.records.empty());
        EXPECT_EQ(missing.records.back().text, "Fail to open ports file \n");
        EXPECT_FALSE(missing.touchedMore);

        for (const auto& c : cases) {
            SCOPED_TRACE(c.scenario);
            TempRoot root;
            const std::string path = root.PortsPath();
            c.place(path);

            const Lookup got = reader.lookUp();

            EXPECT_EQ(got.result, missing.result);
            EXPECT_FALSE(got.touchedMore);
            ASSERT_EQ(got.records.size(), missing.records.size() + 1);
            const Vsk_LogRecord& why = got.records[0];
            EXPECT_EQ(why.function, "Conf_Params::ReadFile");
            EXPECT_EQ(why.severity, 3);
            EXPECT_EQ(why.text.rfind(path + c.why, 0), 0u) << why.text;
            for (std::size_t i = 0; i < missing.records.size(); ++i) {
                const Vsk_LogRecord& want = missing.records[i];
                const Vsk_LogRecord& have = got.records[i + 1];
                EXPECT_EQ(have.text, want.text);
                EXPECT_EQ(have.function, want.function);
                EXPECT_EQ(have.file, want.file);
                EXPECT_EQ(have.severity, want.severity);
            }
        }
    }
}

// The size limit at its edge: a file of exactly 1 MiB is read to its last
// line; one byte more and nothing of it is taken.
TEST(PortsFile, OneMiBIsReadWholeAndOneByteMoreIsRefusedWhole)
{
    for (const long long size : {Conf_Params::kMaxFileSize, Conf_Params::kMaxFileSize + 1}) {
        SCOPED_TRACE(size);
        TempRoot root;
        WriteFileOf(root.PortsPath(), static_cast<std::size_t>(size), "first = 1\n", "\necho = 4711\n");
        LogCapture log(3);
        Conf_Params params;
        const bool refused = size > Conf_Params::kMaxFileSize;

        EXPECT_EQ(params.ReadFile(Conf_Params::kPortsRootVariable, Conf_Params::kPortsFile), refused ? -1 : 2);

        int first = kUntouched;
        int echo = kUntouched;
        EXPECT_EQ(params.Get("first", &first), refused ? -1 : 0);
        EXPECT_EQ(params.GetPort("echo", &echo), refused ? -1 : 0);
        EXPECT_EQ(first, refused ? kUntouched : 1);
        EXPECT_EQ(echo, refused ? kUntouched : 4711);
        if (refused) {
            ASSERT_EQ(log.records().size(), 1u);
            EXPECT_NE(log.records()[0].text.find(": 1048577 bytes, more than the 1048576"), std::string::npos)
                << log.records()[0].text;
        } else {
            EXPECT_TRUE(log.records().empty()) << log.texts()[0];
        }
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
