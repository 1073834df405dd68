/*
 * Converts endpoint addresses between text, an IPC_Address value and the kernel's socket address
 * structures. The kind_ tag decides which fields mean something: bytes_ and port_ for the IP
 * kinds, text_ and port_ for a name, text_ alone for a Unix path, so each reader switches on it
 * first. Parse() and LocalService() report failure as -1 with a code in VskGError, while the
 * conversions from socket addresses answer Kind::None and set no code. PeerOf() goes through
 * FromSocketAddress(), and LocalService() builds a "unix:" text and hands it to Parse(), which
 * keeps the length rule in one place.
 */
#include "IPC/IPC_Address.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketPlatform.h"

#include "framework/Conf_Params.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

constexpr char kUnixPrefix[] = "unix:";
// sizeof counts the terminating NUL, so one is taken off: 5 for "unix:".
constexpr std::size_t kUnixPrefixLength = sizeof kUnixPrefix - 1;

int refuse(unsigned long code)
{
    VskGError.Set(code);
    return -1;
}

// 0..65535 in decimal digits only, at most five of them.
bool parse_port(const char* text, int& port)
{
    const std::size_t n = std::strlen(text);
    // Five digits bound value to 99999, so the sum below cannot overflow. Leading zeros count as
    // digits: "00080" gives 80, "000080" is refused.
    if (n == 0 || n > 5)
        return false;
    long value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// A host name: labels of 1..63 name characters, not starting or ending with
// '-', separated by single dots; at least one letter somewhere, so that
// dotted numbers are never taken for a name.
bool is_host_name(const char* text, std::size_t n)
{
    if (n == 0 || n > IPC_Address::kMaxName)
        return false;
    std::size_t label = 0;
    bool letter = false;
    // Runs one step past the end and treats that position as a '.', so the last label gets the
    // same checks as the others. A trailing dot, as in "db.", therefore leaves an empty label and
    // is refused.
    for (std::size_t i = 0; i <= n; ++i) {
        const char c = i < n ? text[i] : '.';
        if (c == '.') {
            // The test for an empty label must come first: it keeps text[i - 1] from reading
            // before the start when the text begins with a dot. For "db.example" at i = 2, label
            // is 2, and the two ends checked are text[1] and text[0].
            if (label == 0 || label > 63 || text[i - 1] == '-' || text[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!is_name_char(c))
            return false;
        // Any name character but a digit sets this, '-' and '_' included: "1.2.3" fails, "1.2.x"
        // passes.
        letter = letter || !(c >= '0' && c <= '9');
        ++label;
    }
    return letter;
}

}  // namespace

IPC_Address::IPC_Address() = default;

int IPC_Address::Parse(const char* text, IPC_Address& out)
{
    if (text == nullptr)
        return refuse(IPC_ERR_BAD_ADDRESS);
    IPC_Address a;
    // Tested before any search for a colon, because a path may hold colons itself: "unix:80" is
    // the path "80", not a host with port 80.
    if (std::strncmp(text, kUnixPrefix, kUnixPrefixLength) == 0) {
        const char* path = text + kUnixPrefixLength;
        const std::size_t n = std::strlen(path);
        if (n == 0)
            return refuse(IPC_ERR_BAD_ADDRESS);
        if (n > kMaxPath)
            return refuse(IPC_ERR_PATH_TOO_LONG);
        a.kind_ = Kind::Unix;
        std::memcpy(a.text_, path, n + 1);
        // The result is built in a local and copied out only on success, which is what leaves
        // `out` untouched on every refusal.
        out = a;
        return 0;
    }
    // The last colon separates the port, so those inside "[::1]:5000" stay with the host.
    // Unbracketed "::1:5000" splits into "::1" and 5000, then fails as IPv4 and as a name.
    const char* colon = std::strrchr(text, ':');
    int port = 0;
    if (colon == nullptr || !parse_port(colon + 1, port))
        return refuse(IPC_ERR_BAD_ADDRESS);
    a.port_ = static_cast<std::uint16_t>(port);
    const std::size_t hostLength = static_cast<std::size_t>(colon - text);
    char host[kMaxName + 1];
    if (hostLength == 0 || hostLength > kMaxName)
        return refuse(IPC_ERR_BAD_ADDRESS);
    std::memcpy(host, text, hostLength);
    host[hostLength] = '\0';

    if (host[0] == '[') {
        if (hostLength < 3 || host[hostLength - 1] != ']')
            return refuse(IPC_ERR_BAD_ADDRESS);
        host[hostLength - 1] = '\0';
        if (::inet_pton(AF_INET6, host + 1, a.bytes_) != 1)
            return refuse(IPC_ERR_BAD_ADDRESS);
        a.kind_ = Kind::IPv6;
        out = a;
        return 0;
    }
    // IPv4 is tried before the name rules.
    if (::inet_pton(AF_INET, host, a.bytes_) == 1) {
        a.kind_ = Kind::IPv4;
        out = a;
        return 0;
    }
    if (!is_host_name(host, hostLength))
        return refuse(IPC_ERR_BAD_ADDRESS);
    a.kind_ = Kind::Name;
    std::memcpy(a.text_, host, hostLength + 1);
    out = a;
    return 0;
}

IPC_Address IPC_Address::FromIPv4(std::uint32_t address, int port)
{
    IPC_Address a;
    a.kind_ = Kind::IPv4;
    // SetPort() keeps the low 16 bits, so 65536 becomes 0.
    a.SetPort(port);
    std::memcpy(a.bytes_, &address, 4);
    return a;
}

IPC_Address IPC_Address::FromSocketAddress(const sockaddr* address, socklen_t length)
{
    IPC_Address a;
    if (address == nullptr)
        return a;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return FromIPv4(in->sin_addr.s_addr, ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        // The last 4 of the 16 bytes hold the IPv4 address, already in network order. Unwrapping
        // it makes the peer compare equal to the same one seen through an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            std::uint32_t v4;
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            return FromIPv4(v4, ntohs(in6->sin6_port));
        }
        a.kind_ = Kind::IPv6;
        a.port_ = ntohs(in6->sin6_port);
        std::memcpy(a.bytes_, &in6->sin6_addr, 16);
        return a;
    }
    const socklen_t pathStart = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
    if (address->sa_family == AF_UNIX && length > pathStart) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(address);
        std::size_t n = static_cast<std::size_t>(length - pathStart);
        if (n > sizeof un->sun_path)
            n = sizeof un->sun_path;
        // The clamp above bounds this scan, since a path filling sun_path need not end in a NUL.
        n = strnlen(un->sun_path, n);  // unnamed and abstract addresses give 0
        if (n == 0 || n > kMaxPath)
            return a;
        a.kind_ = Kind::Unix;
        std::memcpy(a.text_, un->sun_path, n);
        a.text_[n] = '\0';
    }
    return a;
}

IPC_Address IPC_Address::PeerOf(SOCKET socket)
{
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    if (::getpeername(Vsk_Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return IPC_Address();
    IPC_Address a = FromSocketAddress(reinterpret_cast<sockaddr*>(&sa), length);
    if (a.kind_ == Kind::None && sa.ss_family == AF_UNIX) {
        // getpeername() overwrote length with the size of the peer's address, so it must be reset
        // to the full buffer before the next call.
        length = sizeof sa;
        if (::getsockname(Vsk_Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) == 0)
            a = FromSocketAddress(reinterpret_cast<sockaddr*>(&sa), length);
    }
    return a;
}

IPC_Credentials IPC_Address::CredentialsOf(SOCKET socket)
{
    IPC_Credentials c;
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(Vsk_Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
        sa.ss_family != AF_UNIX)
        return c;
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(Vsk_Fd(socket), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0)
        return c;
    // Set only once both calls have succeeded. Check it before using uid, because the default 0 is
    // also root's id.
    c.known = true;
    c.pid = peer.pid;
    c.uid = peer.uid;
    c.gid = peer.gid;
    return c;
}

bool IPC_Address::IsAny() const
{
    static const unsigned char zero[16] = {};
    if (kind_ == Kind::IPv4)
        return std::memcmp(bytes_, zero, 4) == 0;
    if (kind_ == Kind::IPv6)
        return std::memcmp(bytes_, zero, 16) == 0;
    return false;
}

socklen_t IPC_Address::ToSocketAddress(sockaddr_storage& out) const
{
    // Zeroing first leaves the fields not set below, such as the IPv6 scope id, at 0.
    std::memset(&out, 0, sizeof out);
    switch (kind_) {
    case Kind::IPv4: {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port_);
        std::memcpy(&in->sin_addr, bytes_, 4);
        return 16;
    }
    case Kind::IPv6: {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port_);
        std::memcpy(&in6->sin6_addr, bytes_, 16);
        return static_cast<socklen_t>(sizeof(sockaddr_in6));
    }
    case Kind::Unix: {
        auto* un = reinterpret_cast<sockaddr_un*>(&out);
        un->sun_family = AF_UNIX;
        const std::size_t n = std::strlen(text_);
        std::memcpy(un->sun_path, text_, n + 1);
        // Counts the family field, the path and its NUL: on Linux "/run/app/echo.sock" gives 2 +
        // 18 + 1 = 21.
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    }
    case Kind::None:
    case Kind::Name:
        break;
    }
    return 0;
}

int IPC_Address::Family() const
{
    switch (kind_) {
    case Kind::IPv4:
        return AF_INET;
    case Kind::IPv6:
        return AF_INET6;
    case Kind::Unix:
        return AF_UNIX;
    case Kind::None:
    case Kind::Name:
        break;
    }
    return 0;
}

std::size_t IPC_Address::Print(char* buffer, std::size_t size) const
{
    char host[INET6_ADDRSTRLEN] = "";
    int n = 0;
    switch (kind_) {
    case Kind::IPv4:
        ::inet_ntop(AF_INET, bytes_, host, sizeof host);
        n = std::snprintf(buffer, size, "%s:%u", host, static_cast<unsigned>(port_));
        break;
    case Kind::IPv6:
        ::inet_ntop(AF_INET6, bytes_, host, sizeof host);
        n = std::snprintf(buffer, size, "[%s]:%u", host, static_cast<unsigned>(port_));
        break;
    case Kind::Name:
        n = std::snprintf(buffer, size, "%s:%u", text_, static_cast<unsigned>(port_));
        break;
    case Kind::Unix:
        n = std::snprintf(buffer, size, "%s%s", kUnixPrefix, text_);
        break;
    case Kind::None:
        n = std::snprintf(buffer, size, "?");
        break;
    }
    // snprintf() answers the untruncated length, so a result of `size` or more means the text was
    // cut.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::string IPC_Address::Text() const
{
    // The longest form is a name: 253 + 1 for the colon + 5 digits + 1 NUL = 260, which fits.
    char text[kTextSize];
    Print(text, sizeof text);
    return text;
}

bool IPC_Address::operator==(const IPC_Address& other) const
{
    // Nothing is resolved here, so a name never equals the numeric address it stands for. Names
    // compare case-sensitively, a Unix path ignores the port, and two None values are equal.
    if (kind_ != other.kind_)
        return false;
    switch (kind_) {
    case Kind::IPv4:
        return port_ == other.port_ && std::memcmp(bytes_, other.bytes_, 4) == 0;
    case Kind::IPv6:
        return port_ == other.port_ && std::memcmp(bytes_, other.bytes_, 16) == 0;
    case Kind::Name:
        return port_ == other.port_ && std::strcmp(text_, other.text_) == 0;
    case Kind::Unix:
        return std::strcmp(text_, other.text_) == 0;
    case Kind::None:
        break;
    }
    return true;
}

namespace {

// Makes `path` as a folder with `mode` unless it exists as one.
int make_folder(const std::string& path, mode_t mode)
{
    // Creating first and examining the failure afterwards lets two processes race for the same
    // folder and both succeed.
    if (::mkdir(path.c_str(), mode) == 0)
        return 0;
    // Saved now because stat() may overwrite errno.
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    // EEXIST here means no folder could be confirmed at the path, so it is reported as ENOTDIR:
    // 120000 + 20 on Linux.
    return refuse(IPC_ERR_OS_BASE + static_cast<unsigned long>(e == EEXIST ? ENOTDIR : e));
}

}  // namespace

int IPC_Address::LocalService(const char* name, bool makeFolder, IPC_Address& out)
{
    // Refusing '/' keeps the socket directly inside the folder.
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr)
        return refuse(IPC_ERR_BAD_ADDRESS);
    const char* root = std::getenv(Conf_Params::kPortsRootVariable);
    if (root == nullptr || root[0] == '\0')
        return refuse(IPC_ERR_OS_BASE + ENOENT);
    const std::string run = std::string(root) + "/run";
    const std::string folder = run + "/Vsk";
    const std::string path = "unix:" + folder + "/" + name + ".sock";
    // Parsing before making folders means a path that is too long creates nothing. `out` is
    // already set if a folder then fails.
    if (IPC_Address::Parse(path.c_str(), out) != 0)
        return -1;
    // mkdir() makes one level at a time, so run must come before run/Vsk. The root itself is not
    // made; if it is missing, the call fails with ENOENT.
    if (makeFolder && (make_folder(run, 0755) != 0 || make_folder(folder, 0700) != 0))
        return -1;
    return 0;
}
