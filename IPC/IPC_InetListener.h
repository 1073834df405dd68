// IPC_InetListener: listens for TCP connections on one port (or, through
// Init(address), on one IPv6 address or Unix-domain socket) and hands each
// accepted socket to the deriving class.
//
// The listening socket is non-blocking and driven by the event loop: Init()
// asks for IN, and every input event accepts one connection. Owns the
// listening socket (closed by a failed Init(), Terminate() or the
// destructor) and one spare descriptor (below); never owns an accepted one.
// Listens at most once in its life. Call Terminate() before destroying a
// listening endpoint: the destructor closes the socket but does not withdraw
// the event loop's interest.
//
// Accepted sockets come in blocking mode, as accept() returns them: a write
// on one then waits for the peer. Switch them to non-blocking before SetSock()
// when one slow peer must not hold the loop (the examples do).
//
// At the descriptor limit: a listening socket whose accept() fails with
// EMFILE or ENFILE stays readable, and the loop would call NetEvent() again
// at once, for ever. So a successful Init() also opens a spare descriptor
// ("/dev/null"). When accept() fails for want of descriptors, the listener
// releases the spare, accepts each waiting connection and closes it at once
// (its client sees the connection closed or reset instead of waiting
// unanswered), takes the spare again, writes one record (severity 3) and
// calls ConnectionAccepted(-1) once for the whole burst, with errno still
// EMFILE or ENFILE. No code is set and Error() is not called. Service
// resumes as soon as descriptors are free again. While no spare could be
// opened (in Init() or after a burst), a failed accept is handed over as it
// is, each time.
//
// Call only from the event loop's thread.
#pragma once

#include "IPC/IPC_Address.h"
#include "IPC/IPC_Export.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_Socket.h"

#include <cstdint>

class IPC_EXPORT IPC_InetListener : public Vsk_Listener {
public:
    // Where a service opened by name listens.
    enum class ServiceAddress {
        Loopback,  // 127.0.0.1 only: not reachable from the network
        Any,       // every local IPv4 address, like Init()
    };

    IPC_InetListener();
    ~IPC_InetListener() override;

    // Listens on `port` (low 16 bits; 0 picks a free port) of every local
    // IPv4 address with a backlog of 1024 and asks for IN. 0, or -1 after
    // Error().
    int Init(int port);

    // Listens on the port that the ports file ($VOSKE_ROOT/cfg/Vsk/ports,
    // the file OpenConnection() of the reactor binding reads) lists for
    // `name`, on 127.0.0.1 only unless `address` asks for every address.
    // A missing file or entry: one record, -1, no code and no Error().
    // Otherwise as Init(), with Init()'s records: 0, or -1 after Error().
    int InitService(const char* name, ServiceAddress address = ServiceAddress::Loopback);
    // The same for a wide-character name, converted to UTF-8.
    int InitService(const wchar_t* name, ServiceAddress address = ServiceAddress::Loopback);

    // Listens on a numeric address, with Init()'s steps, records and codes:
    //  - IPv4: as Init(), on that address only (0.0.0.0 for every one).
    //  - IPv6: the same steps on an IPv6 socket, and before bind() one more,
    //    IPV6_V6ONLY, set explicitly ("Init: Error (errno %d) in setsockopt
    //    v6only\n" when refused): "[::]" also serves IPv4 peers (as
    //    ::ffff:a.b.c.d) unless SetV6Only(true).
    //  - Unix ("unix:/path"): TCP_NODELAY is skipped (no such option on a
    //    Unix socket; nor is keepalive set by anyone). An existing socket
    //    file is removed only when nothing answers on it (connect refused);
    //    a live one, or a file that is no socket, fails bind with
    //    120000 + EADDRINUSE. The new file gets SetSocketFileMode()'s mode
    //    before listen(), so no peer can connect while it has another, and
    //    never through a symbolic link put in its place ("Init: Error
    //    (errno %d) in chmod\n" when refused); Terminate() and
    //    the destructor remove it, if it is still the one made here.
    // A name or an empty address: "Init: address is not numeric\n",
    // IPC_ERR_BAD_ADDRESS, Error(), -1.
    int Init(const IPC_Address& address);
    // Before Init(): an IPv6 listener refuses IPv4 peers. Off by default.
    void SetV6Only(bool on);
    // Before Init(): permission bits of a Unix socket file; 0600 (only the
    // own user may connect) by default. Connecting needs write permission.
    void SetSocketFileMode(unsigned int mode);
    // Init() or InitService() succeeded and Terminate() has not been called.
    bool Listening() const;
    // The address listened on, with the port chosen for port 0; Kind::None
    // before a successful Init().
    const IPC_Address& LocalAddress() const;

    // The port bound by a successful Init() or InitService() (the one chosen
    // for port 0), also after Terminate(); -1 before.
    int Port() const;

    // Accepts one connection: 0 when accepted or when accept failed
    // (ConnectionAccepted(-1)); -1 when refused (another socket, or OUT).
    int NetEvent(SOCKET fd, unsigned short condition) override;

    // Withdraws interest and closes the listening socket and the spare;
    // later calls do nothing.
    void Terminate();

protected:
    // A connection has been accepted, exactly as accept() returned it; it
    // belongs to the callee. -1 when accept failed: the reason is in errno
    // at the call (the register is not touched); at the descriptor limit
    // the waiting connections have been closed (see above). The last thing
    // NetEvent() does: the callee may start or stop anything, Terminate()
    // the listener, or destroy it.
    virtual void ConnectionAccepted(int socket) = 0;

    // The select contract. Terminate() closes the socket right after
    // Select(socket, 0): must not destroy the listener.
    virtual void Select(SOCKET socket, unsigned short conditions) = 0;

    // A failure has just been recorded in the register. At most once per
    // Init() or NetEvent(), and the last thing it does: the callee may
    // destroy the listener. A failed Init() has closed its socket already.
    virtual void Error() = 0;

private:
    static constexpr std::uint32_t kInitialized = 0x1;
    enum class SetupStep;

    int listen_on(std::uint32_t address, int port);
    int listen_at(const IPC_Address& address);
    int clear_stale_socket(const IPC_Address& address);
    void remove_socket_file();
    void close_socket(SOCKET& socket);
    int ioctl_socket(SOCKET& socket, const unsigned long& command, unsigned long* argument);
    int fail_init(SetupStep step, int error);
    void refuse_waiting(int error);

    std::uint32_t flags;  // kInitialized; the other bits stay 0
    SOCKET socket;        // INVALID_SOCKET before Init() and once closed
    int spare;            // -1 when not held
    int boundPort;        // -1 before a successful Init()
    IPC_Address local_;   // what Init() bound
    bool v6Only_ = false;
    unsigned int fileMode_ = 0600;
    bool ownsFile_ = false;  // a Unix socket file made by Init(), not yet removed
    std::uint64_t fileDevice_ = 0, fileInode_ = 0;  // that file, to remove no other
};
