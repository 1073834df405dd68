// Internal (not installed): what stands behind an IPC_Connection.
//
// IPC_ConnectionLink is the transmission of one connection, with the limits
// of IPC_Options applied around it. It keeps its own queue of copied bodies
// in buffers it re-uses, so that a message costs one copy and, once the
// connection has warmed up, no allocation; each is sent straight from its
// buffer through the message layer, the next one started from MessageSent(). IPC_ConnectionHome holds the links
// that one loop serves and is shared with the work posted to that loop, so
// that work arriving after the owner has gone finds it dead and does nothing.
// IPC_LinkOwner is the server or client a link reports its end to.
//
// Call only from the thread that runs the home's loop.
#pragma once

#include "IPC/IPC_QTransmission.h"
#include "IPC/IPC_Service.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

class IPC_ConnectionLink;
class IPC_TlsContext;
class IPC_TlsDevice;

class IPC_LinkOwner {
public:
    virtual ~IPC_LinkOwner() = default;
    // The link's onClose is due; called from posted work. The owner calls
    // onClose, then destroys the link (IPC_ConnectionHome::Destroy) or keeps
    // it for a reconnect. `ours`: the end was asked for by this side.
    virtual void LinkClosed(IPC_ConnectionLink& link, bool clean, bool ours) = 0;
};

class IPC_ConnectionHome {
public:
    explicit IPC_ConnectionHome(Vsk_EventLoop& loop) : loop_(loop) {}
    ~IPC_ConnectionHome();
    IPC_ConnectionHome(const IPC_ConnectionHome&) = delete;
    IPC_ConnectionHome& operator=(const IPC_ConnectionHome&) = delete;

    Vsk_EventLoop& Loop() const { return loop_; }
    bool Alive() const { return alive_.load(std::memory_order_acquire); }

    void Add(IPC_ConnectionLink* link) { links_.insert(link); }
    // Removes and deletes the link.
    void Destroy(IPC_ConnectionLink* link);
    // Close() on every link.
    void CloseAll();
    // The owner is going: every link deleted without callbacks, and work
    // still posted for this home does nothing.
    void Shutdown();

private:
    Vsk_EventLoop& loop_;
    std::atomic<bool> alive_{true};
    std::unordered_set<IPC_ConnectionLink*> links_;  // owned
};

class IPC_ConnectionLink : public IPC_QTransmission {
public:
    IPC_ConnectionLink(const std::shared_ptr<IPC_ConnectionHome>& home, IPC_LinkOwner& owner,
                       const IPC_ServiceCallbacks& callbacks, const IPC_Options& options,
                       std::atomic<std::size_t>& committed, std::uint64_t id, bool keepWhileDown);
    ~IPC_ConnectionLink() override;

    IPC_Connection& Face() { return face_; }
    IPC_ConnectionHome& Home() const { return *home_; }

    // Takes over a connected non-blocking socket: onOpen, then reception.
    // False when the socket could not be attached (it is then closed).
    // With `tls`, through a TLS device of that context checking `peerName`
    // (a client's), under the handshake deadline.
    bool Attach(SOCKET sock, const IPC_TlsContext* tls = nullptr, const char* peerName = nullptr);
    // The TLS device's reason for the end; "" without one.
    const char* TlsError() const;

    int Send(int type, const char* data, std::size_t length);
    void Close();
    void Abort();
    bool Open() const { return phase_ == Phase::Open; }
    // Body bytes queued behind the message in flight.
    std::size_t Queued() const { return queuedBytes_; }
    // A socket is attached (open, or closing after its queue).
    bool Attached() const { return phase_ == Phase::Open || phase_ == Phase::Closing; }
    // Ended, and its onClose not yet delivered.
    bool ClosePending() const { return closePending_; }

    using IPC_QTransmission::NetEvent;
    int NetEvent(SOCKET fd, unsigned short condition) override;

protected:
    void Select(SOCKET fd, unsigned short conditions) override;
    void Error() override;
    void HeaderReceived(int type, unsigned long length) override;
    void MessageReceived(int type, char* data, unsigned long length) override;
    void MessageSent() override;

private:
    enum class Phase { Idle, Open, Closing, Ended };

    void receive_next();
    void shut_input();
    void close_after_queue(bool ours);
    int start(int type, std::vector<char>&& body);
    void start_next();
    void drop_queue();
    void push(int type, std::vector<char>&& body);
    std::vector<char> take_spare();
    void recycle(std::vector<char>&& body);
    void refuse(unsigned long code);
    void end(bool clean, unsigned long code, bool ours);
    void drop_socket();
    void release_body();
    void arm_deadline();
    void check_deadline();
    void arm_idle();
    void check_idle();
    void deliver_close();
    void check_handshake();

    std::shared_ptr<IPC_ConnectionHome> home_;
    Vsk_EventLoop& loop_;
    IPC_LinkOwner& owner_;
    const IPC_ServiceCallbacks& callbacks_;
    const IPC_Options& options_;
    std::atomic<std::size_t>& committed_;
    IPC_Connection face_;
    const bool keepWhileDown_;  // reconnect: the queue outlives a broken socket

    Phase phase_ = Phase::Idle;
    unsigned short wanted_ = 0;  // the conditions the layers below last asked for
    bool inputShut_ = false;     // IN is withheld from the loop
    bool paused_ = false;        // back-pressure: no header asked for
    bool inMessage_ = false;     // inside onMessage: the body buffer is in use
    bool closingOurs_ = false;   // the close under way was asked for by this side
    bool closePending_ = false;
    bool bodyPending_ = false;
    std::size_t highWater_ = 0;

    struct Outgoing {
        int type;
        std::vector<char> body;
    };
    // A ring that only grows, so that queuing allocates nothing once it is
    // large enough: slots [head_, head_ + queueCount_) modulo its size.
    std::vector<Outgoing> ring_;
    std::size_t head_ = 0;
    std::size_t queueCount_ = 0;
    std::size_t queuedBytes_ = 0;
    std::vector<char> inFlight_;              // the body being sent
    std::vector<std::vector<char>> spares_;   // emptied bodies, for re-use
    std::size_t spareBytes_ = 0;              // their capacity together
    bool closeQueued_ = false;                // close once the queue is sent

    std::unique_ptr<char[]> body_;
    std::size_t bodyCapacity_ = 0;
    std::size_t bodyCommitted_ = 0;  // budget taken for the body being received

    using Clock = std::chrono::steady_clock;
    Clock::time_point bodyStart_{};
    Clock::time_point lastActive_{};
    Vsk_EventLoop::TimerId deadlineTimer_ = 0;
    Vsk_EventLoop::TimerId idleTimer_ = 0;

    IPC_TlsDevice* tls_ = nullptr;  // the device, when TLS; owned by the byte layer
    Vsk_EventLoop::TimerId handshakeTimer_ = 0;

    bool endClean_ = false;
    bool endOurs_ = false;
    unsigned long endCode_ = 0;
};
