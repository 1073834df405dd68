// IPC_AceInterface::OpenConnection(): the ports file, the blocking attempt
// through its own connector, and every way it can end.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_Errors.h"
#include "support/AceSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using ipctest::AceProbe;
using ipctest::BoundPort;
using ipctest::Describe;
using ipctest::LogCapture;
using ipctest::ReactorCall;
using ipctest::RecordingReactorImpl;
using ipctest::TempRoot;

namespace {

constexpr char kUsingLocalhostRecord[] = "IPC_AceInterface::OpenConnection.Using localhost instead of gethostname\n.";

// A plain listening socket on 127.0.0.1 and a free port.
class PlainListener {
public:
    PlainListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("listener");
        port_ = ipctest::LocalPort(fd_);
    }
    ~PlainListener() { ::close(fd_); }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    int port() const { return port_; }
    // The next connection; its reads give up after a few seconds, so that a
    // missing close fails instead of hanging. The caller closes it.
    int Accept()
    {
        const int fd = ::accept(fd_, nullptr, nullptr);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::vector<std::string> Functions(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const Vsk_LogRecord& r : log.records())
        out.push_back(r.function);
    return out;
}

class AceConnectionTest : public ::testing::Test {
protected:
    AceConnectionTest() : reactor(&impl) {}

    RecordingReactorImpl impl;
    ACE_Reactor reactor;
    TempRoot root;
};

TEST_F(AceConnectionTest, LookupFailuresReportOnlyTheirRecord)
{
    struct Case {
        const char* scenario;
        bool writePorts;
        std::string ports;
        std::wstring wideName;  // used when not empty
        const char* name;
        std::string record;
    };
    const Case cases[] = {
        {"no ports file", false, "", L"", "echo", "Fail to open ports file \n"},
        {"service without an entry", true, "other = 4000\n", L"", "echo", "Fail to get port number for echo \n"},
        {"entry that is no number", true, "echo = many\n", L"", "echo", "Fail to get port number for echo \n"},
        {"wide name outside ASCII, in UTF-8", true, "demo = 4000\n", L"d\u00e9mo", nullptr,
         "Fail to get port number for d\xc3\xa9mo \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        if (c.writePorts)
            root.WritePorts(c.ports);
        AceProbe probe(&reactor);
        const int fdsBefore = ipctest::OpenDescriptorCount();
        VskGError.Set(4242);
        LogCapture log;
        const int rc = c.wideName.empty() ? probe.OpenConnection(c.name) : probe.OpenConnection(c.wideName.c_str());
        EXPECT_EQ(rc, -1);
        ASSERT_EQ(log.records().size(), 1u) << log.texts()[0];
        EXPECT_EQ(log.records()[0].text, c.record);
        EXPECT_EQ(log.records()[0].function, "IPC_AceInterface::OpenConnection");
        EXPECT_EQ(log.records()[0].severity, 3);
        EXPECT_EQ(VskGError.Get(), 4242u);
        EXPECT_TRUE(probe.errors.empty());
        EXPECT_TRUE(impl.calls.empty()) << Describe(impl.calls);
        EXPECT_EQ(probe.IsConnectionClosed(), 1);
        EXPECT_EQ(ipctest::OpenDescriptorCount(), fdsBefore);
    }
}

TEST_F(AceConnectionTest, RefusedConnectionIsReportedThroughTheConnector)
{
    BoundPort refusing;
    root.WritePorts("echo = " + std::to_string(refusing.port()) + "\n");
    AceProbe probe(&reactor);
    const int fdsBefore = ipctest::OpenDescriptorCount();
    LogCapture log;

    EXPECT_EQ(probe.OpenConnection("echo"), -1);

    // Socket errors are errno values here: 120000 + ECONNREFUSED, described with the errno text.
    const unsigned long code = IPC_ERR_OS_BASE + ECONNREFUSED;
    EXPECT_EQ(VskGError.Get(), code);
    EXPECT_EQ(probe.errors, std::vector<unsigned long>{code});
    EXPECT_EQ(Functions(log), (std::vector<std::string>{"IPC_AceInterface::OpenConnection",
                                                        "IPC_InetConnector::Connect", "IPC_InetConnector::Connect",
                                                        "IPC_AceConnector::Error", "IPC_AceInterface::Error"}));
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], kUsingLocalhostRecord);
    EXPECT_EQ(texts[2], "Connect: Failed connecting to host [127.0.0.1] port [" + std::to_string(refusing.port()) +
                            "], error = [" + std::to_string(code) + "].\n");
    EXPECT_EQ(texts[3], "Error in creating a connection \n");
    EXPECT_EQ(log.records()[3].file, "IPC/IPC_AceConnector.cpp");
    EXPECT_EQ(texts[4], " Error in Interface <code=" + std::to_string(code) + ", errno=" +
                            std::to_string(ECONNREFUSED) + ", " + std::strerror(ECONNREFUSED) + ">\n");

    EXPECT_EQ(probe.IsConnectionClosed(), 1);
    EXPECT_EQ(probe.GetSocket(), INVALID_SOCKET);
    EXPECT_TRUE(impl.calls.empty()) << Describe(impl.calls);
    EXPECT_EQ(ipctest::OpenDescriptorCount(), fdsBefore) << "the attempt's socket is closed";
}

TEST_F(AceConnectionTest, OpenCloseAndOpenAgain)
{
    PlainListener listener;
    // The entry is passed on as it is; the connector uses its low 16 bits.
    for (int entry : {listener.port(), listener.port() + 65536}) {
        SCOPED_TRACE(entry);
        root.WritePorts("# services\necho = " + std::to_string(entry) + "\n");
        AceProbe probe(&reactor);
        const int fdsBefore = ipctest::OpenDescriptorCount();
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            impl.calls.clear();
            LogCapture log;
            ASSERT_EQ(probe.OpenConnection("echo"), 0);
            ASSERT_FALSE(log.records().empty());
            EXPECT_EQ(log.records()[0].text, kUsingLocalhostRecord);
            for (const Vsk_LogRecord& r : log.records())
                EXPECT_GT(r.severity, 4) << r.text;
            EXPECT_EQ(probe.IsConnectionClosed(), 0);
            EXPECT_TRUE(impl.calls.empty()) << "no reactor call before the first transfer";
            const int peer = listener.Accept();
            ASSERT_GE(peer, 0);

            // The connector's socket asks for output by one notification.
            const SOCKET fd = probe.GetSocket();
            ASSERT_EQ(probe.TransmitMessage(3, "hi", 2), 0);
            ASSERT_EQ(impl.calls.size(), 2u) << Describe(impl.calls);
            EXPECT_EQ(impl.calls[0], (ReactorCall{ReactorCall::Remove, static_cast<ACE_HANDLE>(fd),
                                                  ACE_Event_Handler::ALL_EVENTS_MASK, nullptr}));
            EXPECT_EQ(impl.calls[1].kind, ReactorCall::Notify);
            for (int i = 0; i < 100 && probe.transmitted == round; ++i) {
                ACE_Time_Value wait(0, 20000);
                reactor.handle_events(wait);
            }
            EXPECT_EQ(probe.transmitted, round + 1);
            char got[14];
            ASSERT_TRUE(ipctest::ReadAll(peer, got, sizeof got));
            EXPECT_EQ(std::string(got + 12, 2), "hi");

            probe.CloseConnection();
            EXPECT_EQ(probe.IsConnectionClosed(), 1);
            char end;
            EXPECT_EQ(::recv(peer, &end, 1, 0), 0) << "closed in order after the message";
            ::close(peer);
        }
        EXPECT_TRUE(probe.errors.empty());
        EXPECT_EQ(ipctest::OpenDescriptorCount(), fdsBefore);
    }
}

TEST_F(AceConnectionTest, SecondSocketIsRefusedAndClosed)
{
    PlainListener listener;
    root.WritePorts("echo = " + std::to_string(listener.port()) + "\n");
    ipctest::TcpPair pair;
    AceProbe probe(&reactor);
    const SOCKET old = static_cast<SOCKET>(pair.releaseA());
    ASSERT_EQ(probe.SetSock(old), 0);
    const int fdsBefore = ipctest::OpenDescriptorCount();
    LogCapture log;

    EXPECT_EQ(probe.OpenConnection("echo"), 0);

    EXPECT_EQ(VskGError.Get(), IPC_ERR_HAS_SOCKET);
    EXPECT_EQ(probe.errors, std::vector<unsigned long>{IPC_ERR_HAS_SOCKET});
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], kUsingLocalhostRecord);
    EXPECT_EQ(log.records()[1].function, "IPC_LLTransmission::LLSetSock");
    EXPECT_EQ(texts[2], " Error in Interface <code=121014>\n");
    EXPECT_EQ(texts[3], "SetSock: LLSetSock failed\n");
    EXPECT_EQ(probe.GetSocket(), old);
    EXPECT_EQ(probe.IsConnectionClosed(), 0);

    // The refused socket is closed at once: the service sees the end of the
    // connection, and no descriptor is left behind.
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    char byte;
    const ssize_t n = ::recv(peer, &byte, 1, 0);
    const int error = errno;
    EXPECT_TRUE(n == 0 || (n == -1 && error == ECONNRESET)) << n << " " << std::strerror(error);
    ::close(peer);
    EXPECT_EQ(ipctest::OpenDescriptorCount(), fdsBefore);

    // The old socket is not from the connector: output by write readiness.
    impl.calls.clear();
    probe.Select(old, Vsk_Listener::OUT);
    ASSERT_EQ(impl.calls.size(), 2u);
    EXPECT_EQ(impl.calls[1].mask, 18u);
    probe.CloseConnection();
}

}  // namespace
