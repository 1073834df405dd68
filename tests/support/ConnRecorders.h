// Recording doubles for the connector and the listening endpoint, and a
// socket-call fault injector for their set-up paths.
#pragma once

#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_Socket.h"
#include "support/Entries.h"
#include "support/TestSupport.h"

#include <cstddef>
#include <string>
#include <vector>

namespace ipctest {

// The connection tests' names for the entries of Entries.h.
inline std::string SelectEvent(SOCKET fd, unsigned short conditions) { return SelectEntry(fd, conditions); }
inline std::string ErrorEvent(unsigned long code) { return ErrorEntry(code); }
inline std::string EstablishedEvent(SOCKET fd) { return EstablishedEntry(fd); }
inline std::string AcceptedEvent(int fd) { return AcceptedEntry(fd); }

// What a recorder notes at each Error(), beyond its list entry: the number
// of log records written so far and the number of open descriptors, which
// show that the record came first and the socket was already closed.
struct ErrorSnapshot {
    std::size_t records;
    int descriptors;
};

// What both recorders share: every Select and Error (with the register's
// code at that moment) in one list, forwarded to `loop` when set, and a
// snapshot at each Error().
template <class Base>
class SocketRecorder : public Base {
public:
    SocketRecorder(Vsk_EventLoop* loop, const LogCapture* log) : loop_(loop), log_(log) {}

    std::vector<std::string> events;
    std::vector<ErrorSnapshot> errors;
    SOCKET lastSelected = INVALID_SOCKET;

protected:
    void Select(SOCKET socket, unsigned short conditions) override
    {
        events.push_back(SelectEntry(socket, conditions));
        lastSelected = socket;
        if (loop_ != nullptr)
            loop_->Select(this, socket, conditions);
    }
    void Error() override
    {
        events.push_back(ErrorEntry(VskGError.Get()));
        errors.push_back(ErrorSnapshot{log_ != nullptr ? log_->records().size() : 0, OpenDescriptorCount()});
    }

private:
    Vsk_EventLoop* loop_;
    const LogCapture* log_;
};

// Records every Select, ConnectionEstablished and Error in one list.
// Owns the sockets it was handed and closes them on destruction.
class RecordingConnector : public SocketRecorder<IPC_InetConnector> {
public:
    explicit RecordingConnector(Vsk_EventLoop* loop = nullptr, const LogCapture* log = nullptr);
    ~RecordingConnector() override;

    using IPC_InetConnector::get_socket_layer_error;
    using IPC_InetConnector::get_socket_layer_string_error;

    std::vector<SOCKET> established;

protected:
    void ConnectionEstablished(SOCKET socket) override;
};

// The same for the listening endpoint; closes every accepted socket it still
// holds on destruction (take() one to keep it).
class RecordingListener : public SocketRecorder<IPC_InetListener> {
public:
    explicit RecordingListener(Vsk_EventLoop* loop = nullptr, const LogCapture* log = nullptr);
    ~RecordingListener() override;

    int take();

    std::vector<int> accepted;

protected:
    void ConnectionAccepted(int socket) override;
};

}  // namespace ipctest
