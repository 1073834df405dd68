// IPC_Address: every form parsed and printed back; malformed texts refused
// with their code and named by IPC_ErrorText; socket addresses both ways.
#include "IPC/IPC_Address.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>

namespace {

using Kind = IPC_Address::Kind;

struct Good {
    const char* text;
    Kind kind;
    int port;
    const char* host;     // Host(): name or path, "" for numbers
    const char* printed;  // what Print gives back
};

// Each accepted form, and the canonical text it prints as.
TEST(Address, EveryFormParsesAndPrintsBack)
{
    const Good cases[] = {
        {"127.0.0.1:5000", Kind::IPv4, 5000, "", "127.0.0.1:5000"},
        {"0.0.0.0:0", Kind::IPv4, 0, "", "0.0.0.0:0"},
        {"255.255.255.255:65535", Kind::IPv4, 65535, "", "255.255.255.255:65535"},
        {"[::1]:5000", Kind::IPv6, 5000, "", "[::1]:5000"},
        {"[::]:5000", Kind::IPv6, 5000, "", "[::]:5000"},
        {"[0:0:0:0:0:0:0:1]:7", Kind::IPv6, 7, "", "[::1]:7"},
        {"[2001:db8::1]:443", Kind::IPv6, 443, "", "[2001:db8::1]:443"},
        {"db.example:5000", Kind::Name, 5000, "db.example", "db.example:5000"},
        {"localhost:1", Kind::Name, 1, "localhost", "localhost:1"},
        {"a-b_c.x1:00080", Kind::Name, 80, "a-b_c.x1", "a-b_c.x1:80"},
        {"1host:2", Kind::Name, 2, "1host", "1host:2"},
        {"unix:/run/app/echo.sock", Kind::Unix, 0, "/run/app/echo.sock", "unix:/run/app/echo.sock"},
        {"unix:relative.sock", Kind::Unix, 0, "relative.sock", "unix:relative.sock"},
        {"unix:/with:colon:1", Kind::Unix, 0, "/with:colon:1", "unix:/with:colon:1"},
    };
    for (const Good& c : cases) {
        IPC_Address a;
        ASSERT_EQ(IPC_Address::Parse(c.text, a), 0) << c.text;
        EXPECT_EQ(a.GetKind(), c.kind) << c.text;
        EXPECT_EQ(a.Port(), c.port) << c.text;
        EXPECT_STREQ(a.Host(), c.host) << c.text;
        EXPECT_EQ(a.Text(), c.printed) << c.text;
        // What it prints parses to the same address.
        IPC_Address again;
        ASSERT_EQ(IPC_Address::Parse(a.Text().c_str(), again), 0) << c.text;
        EXPECT_TRUE(again == a) << c.text;
    }
}

struct Bad {
    const char* text;
    unsigned long code;
};

// Nothing is guessed: each of these is refused, and `out` left as it was.
TEST(Address, MalformedTextsRefusedWithTheirCode)
{
    const std::string longPath = "unix:/" + std::string(IPC_Address::kMaxPath, 'p');  // 108 bytes
    const std::string longName = std::string(254, 'a') + ":1";
    const std::string longLabel = std::string(64, 'a') + ".x:1";
    const Bad cases[] = {
        {"", IPC_ERR_BAD_ADDRESS},
        {"127.0.0.1", IPC_ERR_BAD_ADDRESS},           // no port
        {"127.0.0.1:", IPC_ERR_BAD_ADDRESS},          // empty port
        {"127.0.0.1:65536", IPC_ERR_BAD_ADDRESS},     // port out of range
        {"127.0.0.1:-1", IPC_ERR_BAD_ADDRESS},
        {"127.0.0.1:+80", IPC_ERR_BAD_ADDRESS},
        {"127.0.0.1:80x", IPC_ERR_BAD_ADDRESS},
        {"127.0.0.1:123456", IPC_ERR_BAD_ADDRESS},
        {"127.0.0.1: 80", IPC_ERR_BAD_ADDRESS},
        {":5000", IPC_ERR_BAD_ADDRESS},               // empty host
        {"1.2.3:5000", IPC_ERR_BAD_ADDRESS},          // neither IPv4 nor a name
        {"256.1.1.1:5000", IPC_ERR_BAD_ADDRESS},
        {"1.2.3.4.5:5000", IPC_ERR_BAD_ADDRESS},
        {"::1:5000", IPC_ERR_BAD_ADDRESS},            // IPv6 without brackets
        {"[::1]5000", IPC_ERR_BAD_ADDRESS},
        {"[::1]", IPC_ERR_BAD_ADDRESS},
        {"[]:5000", IPC_ERR_BAD_ADDRESS},
        {"[127.0.0.1]:5000", IPC_ERR_BAD_ADDRESS},
        {"[::1%lo]:5000", IPC_ERR_BAD_ADDRESS},       // zone index
        {"[::g]:5000", IPC_ERR_BAD_ADDRESS},
        {"host name:1", IPC_ERR_BAD_ADDRESS},
        {"-host:1", IPC_ERR_BAD_ADDRESS},
        {"host-:1", IPC_ERR_BAD_ADDRESS},
        {"a..b:1", IPC_ERR_BAD_ADDRESS},
        {".a:1", IPC_ERR_BAD_ADDRESS},
        {"a.:1", IPC_ERR_BAD_ADDRESS},
        {"h\xc3\xa9:1", IPC_ERR_BAD_ADDRESS},           // not an ASCII name
        {"tcp://127.0.0.1:1", IPC_ERR_BAD_ADDRESS},
        {longLabel.c_str(), IPC_ERR_BAD_ADDRESS},
        {longName.c_str(), IPC_ERR_BAD_ADDRESS},
        {"unix:", IPC_ERR_BAD_ADDRESS},
        {"UNIX:/x", IPC_ERR_BAD_ADDRESS},
        {longPath.c_str(), IPC_ERR_PATH_TOO_LONG},
    };
    for (const Bad& c : cases) {
        IPC_Address a = IPC_Address::FromIPv4(htonl(INADDR_LOOPBACK), 9);
        VskGError.Set(0);
        EXPECT_EQ(IPC_Address::Parse(c.text, a), -1) << c.text;
        EXPECT_EQ(VskGError.Get(), c.code) << c.text;
        EXPECT_EQ(a.Text(), "127.0.0.1:9") << c.text;
        const std::string text = IPC_ErrorText(c.code);
        EXPECT_EQ(text.rfind(c.code == IPC_ERR_BAD_ADDRESS ? "IPC_ERR_BAD_ADDRESS: " : "IPC_ERR_PATH_TOO_LONG: ", 0), 0u);
    }
    IPC_Address a;
    EXPECT_EQ(IPC_Address::Parse(nullptr, a), -1);
    // The longest path a socket address holds is accepted.
    const std::string longest = "unix:/" + std::string(IPC_Address::kMaxPath - 1, 'p');
    EXPECT_EQ(IPC_Address::Parse(longest.c_str(), a), 0);
    sockaddr_storage sa{};
    EXPECT_EQ(a.ToSocketAddress(sa), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 108));
}

// Socket addresses as the kernel gives them: an IPv4 peer of an IPv6
// socket prints as IPv4; an unnamed Unix address is no address.
TEST(Address, FromSocketAddresses)
{
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(40122);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    IPC_Address a = IPC_Address::FromSocketAddress(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    EXPECT_EQ(a.Text(), "127.0.0.1:40122");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(40122);
    v6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(IPC_Address::FromSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6).Text(),
              "[::1]:40122");
    // Truncated lengths are not read beyond.
    EXPECT_EQ(IPC_Address::FromSocketAddress(reinterpret_cast<sockaddr*>(&v6), 8).GetKind(), Kind::None);

    sockaddr_un unnamed{};
    unnamed.sun_family = AF_UNIX;
    EXPECT_EQ(IPC_Address::FromSocketAddress(reinterpret_cast<sockaddr*>(&unnamed),
                                             offsetof(sockaddr_un, sun_path))
                  .GetKind(),
              Kind::None);
    sockaddr_un full{};
    full.sun_family = AF_UNIX;
    std::memset(full.sun_path, 'x', sizeof full.sun_path);  // no NUL at all
    EXPECT_EQ(IPC_Address::FromSocketAddress(reinterpret_cast<sockaddr*>(&full), sizeof full).GetKind(),
              Kind::None);

    // And back: the lengths connect() and bind() are given.
    sockaddr_storage out{};
    EXPECT_EQ(IPC_Address::FromIPv4(htonl(INADDR_LOOPBACK), 5).ToSocketAddress(out), 16u);
    IPC_Address name;
    ASSERT_EQ(IPC_Address::Parse("db.example:1", name), 0);
    EXPECT_EQ(name.ToSocketAddress(out), 0u);
    EXPECT_FALSE(name.IsNumeric());
}

}  // namespace
