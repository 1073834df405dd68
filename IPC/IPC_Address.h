// IPC_Address: where a peer is, as a value: an IPv4 or IPv6 address and a
// port, a host name and a port (resolved later, by IPC_Client), or the path
// of a Unix-domain socket. Parsed from text and printed back in the same
// forms:
//
//   "127.0.0.1:5000"           IPv4, dotted quad, port 0..65535
//   "[::1]:5000", "[::]:5000"  IPv6, always in brackets
//   "db.example:5000"          a host name: letters, digits, '-' and '_',
//                              labels of 1..63 characters, 253 in all
//   "unix:/run/app/echo.sock"  a Unix-domain socket, path of 1..107 bytes
//
// A text that is none of these is refused, never guessed at: no default
// port, no unbracketed IPv6, no zone index ("%eth0"), no dotted numbers that
// are not an IPv4 address ("1.2.3" and "256.1.1.1" are not names either),
// no empty host (listen on "0.0.0.0:P" or "[::]:P" for every address).
//
// Printing gives what IPC_Connection::Peer() shows; an IPv4 peer reached
// through an IPv6 socket ("::ffff:a.b.c.d") prints as IPv4.
//
// A value: copy it freely. Owns nothing; any thread.
#pragma once

#include "IPC/IPC_Export.h"
#include "framework/Vsk_Socket.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

// Who is at the other end of a Unix-domain socket, as the kernel saw it when
// the connection was made (SO_PEERCRED). `known` is false on IP sockets.
struct IPC_Credentials {
    bool known = false;
    int pid = 0;
    unsigned int uid = 0;
    unsigned int gid = 0;
};

class IPC_EXPORT IPC_Address {
public:
    enum class Kind { None, IPv4, IPv6, Name, Unix };

    // Longest path a Unix socket address holds (sun_path less its NUL).
    static constexpr std::size_t kMaxPath = 107;
    static constexpr std::size_t kMaxName = 253;
    // Room for every printed form, the longest name with its port included.
    static constexpr std::size_t kTextSize = kMaxName + 8;

    IPC_Address();  // Kind::None: prints as "?"

    // 0, or -1 with IPC_ERR_BAD_ADDRESS in VskGError (IPC_ERR_PATH_TOO_LONG
    // for a Unix path over kMaxPath bytes); `out` is unchanged then.
    static int Parse(const char* text, IPC_Address& out);

    // `address` in network byte order, as inet_addr() yields it.
    static IPC_Address FromIPv4(std::uint32_t address, int port);
    // Kind::None when `length` holds no IPv4, IPv6 or named Unix address.
    static IPC_Address FromSocketAddress(const sockaddr* address, socklen_t length);

    // A named local service's Unix socket, $VOSKE_ROOT/run/Vsk/NAME.sock;
    // with `makeFolder`, run/Vsk is made (mode 0700) when missing. 0, or -1
    // with the code in VskGError: IPC_ERR_PATH_TOO_LONG beyond 107 bytes,
    // IPC_ERR_BAD_ADDRESS for a name that is empty or holds a '/', 120000 +
    // ENOENT without VOSKE_ROOT, 120000 + errno when a folder cannot be made.
    static int LocalService(const char* name, bool makeFolder, IPC_Address& out);

    // The connected peer of `socket`; for a Unix socket whose peer has no
    // name (every client's), the socket's own path. Kind::None when unknown.
    static IPC_Address PeerOf(SOCKET socket);
    // SO_PEERCRED of a connected Unix socket; empty on anything else.
    static IPC_Credentials CredentialsOf(SOCKET socket);

    Kind GetKind() const { return kind_; }
    // IPv4, IPv6 or Unix: usable without resolving.
    bool IsNumeric() const { return kind_ == Kind::IPv4 || kind_ == Kind::IPv6 || kind_ == Kind::Unix; }
    int Port() const { return port_; }
    void SetPort(int port) { port_ = static_cast<std::uint16_t>(port & 0xFFFF); }
    // The name of Kind::Name, the path of Kind::Unix; "" otherwise.
    const char* Host() const { return text_; }
    // True for [::] and 0.0.0.0.
    bool IsAny() const;

    // The socket address of a numeric kind; answers its length (16 for
    // IPv4, 28 for IPv6, the used part for Unix), 0 for None and Name.
    socklen_t ToSocketAddress(sockaddr_storage& out) const;
    // The socket family of a numeric kind (AF_INET, AF_INET6, AF_UNIX), else 0.
    int Family() const;

    // The printed form, truncated to `size` (with its NUL); answers the
    // length of the whole form.
    std::size_t Print(char* buffer, std::size_t size) const;
    std::string Text() const;

    bool operator==(const IPC_Address& other) const;
    bool operator!=(const IPC_Address& other) const { return !(*this == other); }

private:
    Kind kind_ = Kind::None;
    std::uint16_t port_ = 0;
    unsigned char bytes_[16] = {};  // IPv4 (first 4) or IPv6, network order
    char text_[kMaxName + 1] = {};  // name or path
};
