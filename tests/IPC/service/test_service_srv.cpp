// Services found through DNS SRV (IPC_Options::serviceDomain): the client
// asks a nameserver of the test's own on loopback (support/DnsResponder,
// through IPC_Options::nameServers), never the machine's. Targets tried by
// priority and spread by weight; the next target when one refuses, has no
// address or does not answer; the records asked again at every reconnect;
// a missing service, an empty answer and unreachable targets each failing
// with their code and one record; TLS checking the target's name; the
// nameservers answering host names too; without a domain, the ports file
// alone.
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/service/IPC_Resolver.h"
#include "support/AddressSupport.h"
#include "support/DnsResponder.h"
#include "support/PortsFile.h"
#include "support/TlsCerts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ipctest::DnsResponder;
using ipctest::EchoServer;
using ipctest::EchoService;

const char* const kService = "_echo._tcp.svc.test";

class ServiceSrv : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(dns.Port(), 0) << "no socket for the test's nameserver";
        options.serviceDomain = "svc.test";
        options.nameServers = {dns.Server()};
    }
    void TearDown() override { IPC_Resolver::SetTimeouts(0, 0); }

    // The service's SRV records, and an A record of 127.0.0.1 for each
    // target named: none for a "gone." one, and a "mute." one's questions
    // go unanswered.
    void Records(const std::vector<DnsResponder::Srv>& srv)
    {
        DnsResponder::Entry e;
        e.srv = srv;
        dns.Set(kService, e);
        for (const DnsResponder::Srv& s : srv) {
            DnsResponder::Entry host;
            host.a = {"127.0.0.1"};
            host.behaviour = s.target.rfind("mute.", 0) == 0 ? DnsResponder::Behaviour::Drop
                                                             : DnsResponder::Behaviour::Answer;
            if (s.target != "." && s.target.rfind("gone.", 0) != 0)
                dns.Set(s.target, host);
        }
    }

    DnsResponder dns;
    IPC_Options options;
    Vsk_EventLoop loop;
};

std::string At(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// RFC 2782's order, drawn many times with a seeded generator: a lower
// priority always first; within one priority the first drawn in
// proportion to weight, weight 0 only on a draw of 0. The bounds are over
// six standard deviations wide.
TEST(ServiceTargetOrder, PriorityFirstThenByWeight)
{
    std::mt19937 random(7);
    std::map<std::string, int> first;
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) {
        std::vector<IPC_Resolver::Target> t = {
            {"late", 1, 20, 50}, {"zero", 1, 10, 0}, {"one", 1, 10, 10}, {"three", 1, 10, 30}};
        IPC_Resolver::OrderTargets(t, random);
        ASSERT_EQ(t.size(), 4u);
        ASSERT_EQ(t[3].host, "late") << "priority 20 came before one of 10";
        ++first[t[0].host];
    }
    // Of a sum of 40: "zero" on 1 draw in 41, "one" on 10, "three" on 30.
    const struct {
        const char* host;
        int low, high;
    } expected[] = {{"zero", 300, 700}, {"one", 4300, 5450}, {"three", 14050, 15250}};
    for (const auto& e : expected) {
        EXPECT_GE(first[e.host], e.low) << e.host;
        EXPECT_LE(first[e.host], e.high) << e.host;
    }
    // One target per priority keeps that order; equal weights of 0 keep the
    // records' order.
    std::vector<IPC_Resolver::Target> t = {{"c", 1, 3, 0}, {"a", 1, 1, 0}, {"b", 1, 2, 0}, {"a2", 1, 1, 0}};
    IPC_Resolver::OrderTargets(t, random);
    EXPECT_EQ(t[0].host + t[1].host + t[2].host + t[3].host, "aa2bc");
}

// Over a few hundred connections, each resolving afresh: the two targets of
// priority 10 share them about 1:3 by weight (101 and 300 in 401: a draw of
// 0 goes to the first), the one of priority 20, though heavier and serving,
// is never used.
TEST_F(ServiceSrv, PrioritiesAndWeightsOverManyResolutions)
{
    EchoServer light(loop), heavy(loop), backup(loop);
    for (EchoServer* s : {&light, &heavy, &backup})
        ASSERT_EQ(s->server.Listen("127.0.0.1:0"), 0);
    Records({{10, 100, static_cast<unsigned>(light.PortOf()), "light.svc.test"},
             {10, 300, static_cast<unsigned>(heavy.PortOf()), "heavy.svc.test"},
             {20, 1000, static_cast<unsigned>(backup.PortOf()), "backup.svc.test"}});
    const int connections = 400;
    for (int i = 0; i < connections; ++i)
        ASSERT_TRUE(EchoService(loop, options, "echo").echoed) << "connection " << i;
    // Expected about 101, standard deviation about 8.7; equal weights would
    // give 200, the weights swapped 300.
    EXPECT_GE(light.peers.size(), 50u);
    EXPECT_LE(light.peers.size(), 155u);
    EXPECT_EQ(light.peers.size() + heavy.peers.size(), static_cast<std::size_t>(connections));
    EXPECT_TRUE(backup.peers.empty());
    EXPECT_GE(dns.Asked(kService, DnsResponder::SRV), static_cast<std::size_t>(connections))
        << "a connection did not ask for the records";
}

// The first target fails in each of the ways a target can; the next one,
// of a later priority, serves. A name or an address that does not answer
// is passed after the stagger, long before c-ares gives up (seconds) or
// the attempt's time-out.
TEST_F(ServiceSrv, NextTargetWhenTheFirstFails)
{
    struct Case {
        const char* scenario;
        const char* first;  // the failing target's name
    };
    const Case cases[] = {
        {"Refuses", "refusing.svc.test"},
        {"HasNoAddress", "gone.svc.test"},  // NXDOMAIN for its addresses
        {"DoesNotAnswer", "silent.svc.test"},
        {"NameNotAnswered", "mute.svc.test"},  // its questions dropped
    };
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen("127.0.0.1:0"), 0);
    ipctest::BoundPort refusing;  // bound, not listening
    // A listener whose accept queue is full: further SYNs are dropped.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 0), 0);
    const int silentPort = ipctest::LocalPort(silent);
    std::vector<int> fillers;
    a.sin_port = htons(static_cast<std::uint16_t>(silentPort));
    for (int i = 0; i < 3; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    for (const Case& c : cases) {
        const std::string first = c.first;
        const unsigned port = first == "silent.svc.test" ? static_cast<unsigned>(silentPort)
                                                         : static_cast<unsigned>(refusing.port());
        Records({{10, 5, port, first}, {20, 5, static_cast<unsigned>(echo.PortOf()), "serving.svc.test"}});
        const std::size_t asked = dns.Asked(first, DnsResponder::A);
        const ipctest::EchoResult r = EchoService(loop, options, "echo");
        EXPECT_TRUE(r.echoed) << c.scenario << ": " << IPC_ErrorText(r.failure);
        EXPECT_EQ(r.peer, At(echo.PortOf())) << c.scenario;
        EXPECT_GT(dns.Asked(first, DnsResponder::A), asked) << c.scenario << ": the first target was not tried";
    }
    for (int f : fillers)
        ::close(f);
    ::close(silent);
}

// A reconnecting client asks for the records again each time: when its
// server stops and the records name another, it reaches that one.
TEST_F(ServiceSrv, ReconnectResolvesTheRecordsAgain)
{
    EchoServer one(loop), two(loop);
    ASSERT_EQ(one.server.Listen("127.0.0.1:0"), 0);
    ASSERT_EQ(two.server.Listen("127.0.0.1:0"), 0);
    Records({{10, 1, static_cast<unsigned>(one.PortOf()), "one.svc.test"}});
    IPC_Client client(loop, options);
    client.EnableReconnect(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    std::vector<std::string> peers;
    client.onOpen = [&](IPC_Connection& c) { peers.push_back(c.Peer()); };
    ASSERT_EQ(client.ConnectService("echo"), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return peers.size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(peers[0], At(one.PortOf()));

    Records({{10, 1, static_cast<unsigned>(two.PortOf()), "two.svc.test"}});
    one.server.Stop();
    EXPECT_TRUE(loop.RunUntil([&] { return peers.size() == 2; }, std::chrono::seconds(10)));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[1], At(two.PortOf()));
    EXPECT_GE(dns.Asked(kService, DnsResponder::SRV), 2u);
    client.Stop();
    loop.RunUntil([&] { return two.server.Connections() == 0; }, std::chrono::seconds(5));
}

// Each failure: its code through onConnectFailed, its text, and one record
// naming the service and the domain.
TEST_F(ServiceSrv, FailuresHaveTheirCodeAndOneRecord)
{
    ipctest::BoundPort refusing;
    const unsigned port = static_cast<unsigned>(refusing.port());
    struct Case {
        const char* scenario;
        std::function<void()> records;
        unsigned long code;
        std::string record;
    };
    const std::string refused = std::to_string(IPC_ERR_OS_BASE + ECONNREFUSED);
    const Case cases[] = {
        {"NoSuchName", [&] { dns.Remove(kService); }, IPC_ERR_SERVICE_NOT_FOUND,
         "ResolveService: [echo] in [svc.test] failed: Domain name not found, error = [121026].\n"},
        {"NameAnsweredNxDomain",
         [&] {
             DnsResponder::Entry e;
             e.behaviour = DnsResponder::Behaviour::NxDomain;
             dns.Set(kService, e);
         },
         IPC_ERR_SERVICE_NOT_FOUND,
         "ResolveService: [echo] in [svc.test] failed: Domain name not found, error = [121026].\n"},
        {"EmptyAnswer",
         [&] {
             DnsResponder::Entry e;
             e.a = {"127.0.0.1"};  // the name exists, without SRV records
             dns.Set(kService, e);
         },
         IPC_ERR_SERVICE_NOT_FOUND,
         "ResolveService: [echo] in [svc.test] failed: DNS server returned answer with no data, error = [121026].\n"},
        {"NotOfferedHere", [&] { Records({{0, 0, 0, "."}}); }, IPC_ERR_SERVICE_NOT_FOUND,
         "ResolveService: [echo] in [svc.test] failed: no target but \".\" (not offered), error = [121026].\n"},
        {"NoTargetReached",
         [&] { Records({{10, 1, port, "first.svc.test"}, {20, 1, port, "gone.svc.test"}}); },
         IPC_ERR_SERVICE_UNREACHABLE,
         "ConnectService: [echo] in [svc.test] failed: no target reached, the last failing with [121019], error = "
         "[121027].\n"},
        {"EveryTargetRefuses", [&] { Records({{10, 1, port, "first.svc.test"}, {20, 1, port, "second.svc.test"}}); },
         IPC_ERR_SERVICE_UNREACHABLE,
         "ConnectService: [echo] in [svc.test] failed: no target reached, the last failing with [" + refused +
             "], error = [121027].\n"},
        {"NameserverSilent",
         [&] {
             DnsResponder::Entry e;
             e.behaviour = DnsResponder::Behaviour::Drop;
             dns.Set(kService, e);
             IPC_Resolver::SetTimeouts(100, 1);
         },
         IPC_ERR_RESOLVER,
         "ResolveService: [echo] in [svc.test] failed: Timeout while contacting DNS servers, error = [121020].\n"},
        {"NameserverMalformed", [&] { options.nameServers = {"ns.example"}; }, IPC_ERR_RESOLVER,
         "ResolveService: [echo] in [svc.test] failed: Misformatted string, error = [121020].\n"},
    };
    for (const Case& c : cases) {
        c.records();
        ipctest::LogCapture log(3);
        const ipctest::EchoResult r = EchoService(loop, options, "echo");
        EXPECT_EQ(r.failure, c.code) << c.scenario;
        EXPECT_FALSE(r.echoed) << c.scenario;
        const std::string text = IPC_ErrorText(r.failure);
        EXPECT_EQ(text.rfind(c.code == IPC_ERR_SERVICE_NOT_FOUND   ? "IPC_ERR_SERVICE_NOT_FOUND: "
                             : c.code == IPC_ERR_SERVICE_UNREACHABLE ? "IPC_ERR_SERVICE_UNREACHABLE: "
                                                                     : "IPC_ERR_RESOLVER: ",
                             0),
                  0u)
            << c.scenario << ": " << text;
        int naming = 0;
        for (const std::string& t : log.texts())
            naming += t.find("[echo] in [svc.test]") != std::string::npos ? 1 : 0;
        EXPECT_EQ(naming, 1) << c.scenario;
        EXPECT_EQ(log.count(c.record), 1) << c.scenario << "; records:\n"
                                          << ::testing::PrintToString(log.texts());
    }
}

// Answers as nameservers give them: late, too long for UDP (c-ares asks
// again over TCP), and a target with only an IPv6 address.
TEST_F(ServiceSrv, AnswersLateLongAndOnIPv6)
{
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen(ipctest::HasIPv6Loopback() ? "[::]:0" : "127.0.0.1:0"), 0);
    const unsigned port = static_cast<unsigned>(echo.PortOf());

    DnsResponder::Entry late;
    late.srv = {{10, 1, port, "late.svc.test"}};
    late.behaviour = DnsResponder::Behaviour::Delay;
    late.delay = std::chrono::milliseconds(300);
    dns.Set(kService, late);
    DnsResponder::Entry host;
    host.a = {"127.0.0.1"};
    dns.Set("late.svc.test", host);
    int ticks = 0;
    const Vsk_EventLoop::TimerId tick = loop.RunEvery(std::chrono::milliseconds(5), [&] { ++ticks; });
    EXPECT_TRUE(EchoService(loop, options, "echo").echoed) << "late";
    loop.CancelTimer(tick);
    EXPECT_GT(ticks, 0) << "the loop was held while the answer was late";

    // 40 targets, most refusing, by far more than 512 bytes.
    ipctest::BoundPort refusing;
    std::vector<DnsResponder::Srv> many;
    for (int i = 0; i < 39; ++i)
        many.push_back({10, 1, static_cast<unsigned>(refusing.port()), "instance-" + std::to_string(i) + ".svc.test"});
    many.push_back({20, 1, port, "serving-instance.svc.test"});
    Records(many);
    EXPECT_TRUE(EchoService(loop, options, "echo").echoed) << "long";
    EXPECT_GT(dns.AskedOverTcp(), 0u) << "the truncated answer was not asked again over TCP";

    if (ipctest::HasIPv6Loopback()) {
        dns.Set(kService, DnsResponder::Entry{{{10, 1, port, "six.svc.test"}}, {}, {}, {}, {}});
        dns.Set("six.svc.test", DnsResponder::Entry{{}, {}, {"::1"}, {}, {}});
        const ipctest::EchoResult r = EchoService(loop, options, "echo");
        EXPECT_TRUE(r.echoed) << "IPv6";
        EXPECT_EQ(r.peer, "[::1]:" + std::to_string(port));
    }
}

// The client's nameservers answer its host names too: Connect("name:port")
// asks the test's nameserver, not the system's.
TEST_F(ServiceSrv, NameServersAnswerHostNamesToo)
{
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen("127.0.0.1:0"), 0);
    DnsResponder::Entry host;
    host.a = {"127.0.0.1"};
    dns.Set("plain-host.svc.test", host);
    const std::string address = "plain-host.svc.test:" + std::to_string(echo.PortOf());
    const ipctest::EchoResult r =
        ipctest::EchoWith(loop, options, [&](IPC_Client& c) { return c.Connect(address.c_str()); });
    EXPECT_TRUE(r.echoed) << IPC_ErrorText(r.failure);
    EXPECT_GT(dns.Asked("plain-host.svc.test", DnsResponder::A), 0u);
}

// With TLS the certificate is checked against the target's name: the
// server's certificate names "localhost", so the target "localhost" is
// verified and another name of the same address is not.
TEST_F(ServiceSrv, TlsChecksTheTargetsName)
{
    ipctest::TlsCerts certs;
    ASSERT_TRUE(certs.Ok());
    IPC_Options serverOptions;
    serverOptions.tls.enabled = true;
    serverOptions.tls.certFile = certs.Path(ipctest::TlsCerts::kServerCert);
    serverOptions.tls.keyFile = certs.Path(ipctest::TlsCerts::kServerKey);
    EchoServer echo(loop, serverOptions);
    ASSERT_EQ(echo.server.Listen("127.0.0.1:0"), 0);
    options.tls.enabled = true;
    options.tls.caFile = certs.Path(ipctest::TlsCerts::kCa);
    const struct {
        const char* target;
        bool verified;
    } cases[] = {{"localhost", true}, {"other-name.svc.test", false}};
    for (const auto& c : cases) {
        Records({{10, 1, static_cast<unsigned>(echo.PortOf()), c.target}});
        bool echoed = false, ended = false;
        unsigned long code = 0;
        IPC_Client client(loop, options);
        client.onOpen = [](IPC_Connection& conn) { conn.Send(7, "ping", 4); };
        client.onMessage = [&](IPC_Connection& conn, int, const char*, std::size_t) {
            echoed = true;
            conn.Close();
        };
        client.onClose = [&](IPC_Connection&, bool clean) {
            code = clean ? 0 : VskGError.Get();
            ended = true;
        };
        client.onConnectFailed = [&](unsigned long failure) {
            code = failure;
            ended = true;
        };
        ASSERT_EQ(client.ConnectService("echo"), 0);
        loop.RunUntil([&] { return ended; }, std::chrono::seconds(10));
        EXPECT_EQ(echoed, c.verified) << c.target;
        EXPECT_EQ(code, c.verified ? 0 : static_cast<unsigned long>(IPC_ERR_TLS_VERIFY)) << c.target;
    }
}

// Without a domain the ports file is used, as before, and no nameserver is
// asked; a name that cannot be one DNS label is refused at once.
TEST_F(ServiceSrv, PortsFileWithoutADomainAndRefusedNames)
{
    ipctest::PortsFile ports("echo");
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen(At(ports.port()).c_str()), 0);
    Records({{10, 1, 1, "elsewhere.svc.test"}});
    IPC_Options plain = options;
    plain.serviceDomain.clear();
    const ipctest::EchoResult r = EchoService(loop, plain, "echo");
    EXPECT_TRUE(r.echoed);
    EXPECT_EQ(r.peer, At(ports.port()));
    EXPECT_EQ(dns.Asked(kService, DnsResponder::SRV), 0u);

    for (const std::string& name : {std::string(), std::string("a.b"), std::string(63, 'x')}) {
        IPC_Client client(loop, options);
        EXPECT_EQ(client.ConnectService(name.c_str()), -1) << name;
        EXPECT_EQ(VskGError.Get(), IPC_ERR_OS_BASE + EINVAL) << name;
    }
    IPC_Client client(loop, options);
    EXPECT_EQ(client.ConnectService(nullptr), -1);
    EXPECT_EQ(client.ConnectService(std::string(62, 'x').c_str()), 0) << "the longest label was refused";
    client.Stop();
}

}  // namespace
