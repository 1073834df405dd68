// Com_INetDevice: the network device through which a transmission reads and
// writes its socket.
//
// Refers to a socket through `wrapper` and does not own it: the device never
// closes the socket. Writes never raise SIGPIPE: a peer that has gone away
// is an error return. Reads never block the thread, whatever the socket's
// mode (a read that finds nothing answers -1 with EWOULDBLOCK).
//
// Applications and tests may derive their own device; Read, AttachSocket,
// HasPendingInput and WriteData are the points to override.
//
// Create makes this direct device unless an engine that drives devices has
// installed a factory (SetFactory) and that factory answers one for the
// calling thread: Vsk_EventLoop does so with its gathering device
// (Com_GatheringDevice), which only a loop that knows it may serve.
//
// Call only from the event loop's thread.
#pragma once

#include "framework/Vsk_Export.h"
#include "framework/Vsk_SocketWrapper.h"

#include <cstdint>

class VSK_EXPORT Com_INetDevice {
public:
    enum Type { PLAIN = 0 };

    // A new device on `socket`, owned by the caller. Only type 0 exists; the
    // flag is accepted and ignored.
    static Com_INetDevice* Create(Vsk_SocketWrapper& socket, Type type, bool flag);

    // Answers the device Create makes for `socket` on the calling thread, or
    // null for the direct one. Any thread may install it; it is called on
    // the thread that calls Create.
    using Factory = Com_INetDevice* (*)(Vsk_SocketWrapper& socket, Type type);
    static void SetFactory(Factory factory);

    explicit Com_INetDevice(Vsk_SocketWrapper& socket);
    virtual ~Com_INetDevice();
    Com_INetDevice(const Com_INetDevice&) = delete;
    Com_INetDevice& operator=(const Com_INetDevice&) = delete;

    // Bytes written (possibly fewer than length), or -1 with errno set.
    int Write(const char* data, int length, int flags) { return WriteData(data, length, flags); }

    // Bytes read, 0 when the peer has closed, or -1 with errno set.
    virtual int Read(char* buffer, int length, int flags);

    // Uses `socket` from now on; an empty wrapper detaches the device.
    virtual void AttachSocket(Vsk_SocketWrapper& socket);

    // Non-zero when a Read may return data at once. The plain device answers
    // without a system call: yes while its last read filled the whole request
    // (more is likely waiting), no after a short or failed read. A chain of
    // more than kMaxPendingChain consecutive yes answers is broken by one no,
    // which sends the next input event back through the event loop: a
    // receiver that asks for the next message from inside its callback
    // therefore nests a bounded number of levels, however many messages the
    // peer has queued.
    virtual int HasPendingInput();

    static constexpr int kMaxPendingChain = 16;

    Vsk_SocketWrapper wrapper;

protected:
    // What Write does; the direct device sends at once.
    virtual int WriteData(const char* data, int length, int flags);

    // HasPendingInput's state, shared with devices that derive: consecutive
    // yes answers, and whether the last read filled its request. Kept last
    // and small, so that a deriving device's own fields can start in the
    // bytes after them.
    std::uint8_t pendingChain_ = 0;
    bool lastReadFull_ = true;
};
