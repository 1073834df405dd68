// IPC_LLTransmission: moves byte ranges over one connected TCP socket without
// blocking and without a thread of its own.
//
// At most one outgoing and one incoming range at a time, both in the
// caller's memory: a send range stays unchanged, and a receive range alive,
// until its completion callback or CloseSocket(). Starting a transfer only
// records it and asks for a socket condition with Select(); bytes move
// inside NetEvent() calls from the event loop.
//
// Owns its network device (unless DetachDevice() was called). Does not own
// the socket, except that CloseSocket() closes it; the destructor closes
// nothing and makes no Select() call.
//
// Call only from the event loop's thread.
#pragma once

#include "IPC/IPC_Export.h"
#include "framework/Com_INetDevice.h"
#include "framework/Vsk_Listener.h"

#include <cstdint>

class IPC_EXPORT IPC_LLTransmission : public Vsk_Listener {
public:
    // No socket: LL_NO_SOCKET until LLSetSock().
    IPC_LLTransmission();
    // A connected socket; a plain device is created for it.
    explicit IPC_LLTransmission(SOCKET sock);
    // An existing device (not null), taken over; its socket is used.
    explicit IPC_LLTransmission(Com_INetDevice* device);
    ~IPC_LLTransmission() override;

    // Starts sending `length` bytes from `data`; 0, or -1 after Error().
    // A range of 2^31 bytes or more fails with IPC_ERR_BAD_COUNT at its first
    // event.
    int TransmitData(const char* data, unsigned long length);

    // Starts receiving exactly `length` bytes into `data`. When the device
    // already holds input the input event runs inside this call, so
    // DataReceived() may have been called before it returns.
    int ReceiveData(char* data, unsigned long length);

    // Event-loop entry: OUT moves bytes out; IN (and any other value) in.
    // An OUT event while nothing is being sent does nothing. A read or write
    // that a signal interrupted before it moved anything is made again at
    // once, also on a blocking socket.
    int NetEvent(SOCKET fd, unsigned short condition) override;

    // Withdraws interest, closes the socket and returns to the no-socket
    // state; no completion callback for a transfer in progress. Bytes already
    // handed to the socket still reach the peer: the close is graceful.
    void CloseSocket();

    // Attaches a socket to an object that has none; the device is re-used.
    int LLSetSock(SOCKET sock, Com_INetDevice::Type type);

    // The destructor will not delete the device, which stays in use.
    void DetachDevice();

    // Without a socket only: the next LLSetSock() (or SetSock()) attaches
    // `device`, not null, taken over, in place of the device held, which is
    // deleted when owned. This is how a TLS device (IPC_TlsDevice) comes to
    // a transmission made without one. 0, or -1 with IPC_ERR_HAS_SOCKET and
    // Error() while a socket is attached (then `device` is not taken).
    int UseDevice(Com_INetDevice* device);

protected:
    // State bits of transferState.
    static constexpr std::uint32_t LL_SENDING = 0x01;
    static constexpr std::uint32_t LL_RECEIVING = 0x02;
    static constexpr std::uint32_t LL_NO_SOCKET = 0x04;

    // The send range has been written completely. Called after OUT was
    // withdrawn and LL_SENDING cleared, as the last thing of the event: the
    // callee may start the next TransmitData() or call CloseSocket(). Answer
    // 0, or -1 after reporting your own failure.
    virtual int DataTransmitted() = 0;

    // The receive range has been filled completely. Called after IN was
    // withdrawn and LL_RECEIVING cleared, as the last thing of the event: the
    // callee may start the next ReceiveData() or call CloseSocket(). Answer 0,
    // or -1 after reporting your own failure.
    virtual int DataReceived() = 0;

    // Asks the event loop for exactly `conditions` on `fd` (0: nothing),
    // replacing the previous set. May be followed by more work on this
    // object: it must not destroy the object.
    virtual void Select(SOCKET fd, unsigned short conditions) = 0;

    // A failure has just been reported (the register holds its code, where
    // it has one). Called as the last thing of the failing operation of this
    // class, so the callee may call CloseSocket(); LLSetSock() returns 0 after
    // an unreadable send-buffer size, and callers above it must expect the
    // connection to have been closed by then.
    virtual void Error() = 0;

    // The send range in progress has failed (a write error, or a count beyond
    // its length) and will not complete; cleared by the next TransmitData()
    // and by CloseSocket().
    bool SendFailed() const { return sendFailed; }

    // The peer ended the stream while a receive range was outstanding: the
    // register already holds IPC_ERR_BROKEN_SOCKET and Error() follows at
    // once. `nothingArrived` tells whether any byte of that range had come.
    // Only for recording the fact: it must not call into this object.
    virtual void PeerEnded([[maybe_unused]] bool nothingArrived) {}

    // The common refusal: sets `code`, calls Error() and answers -1, for a
    // `return` as the last statement of a failing operation.
    int ReportFailure(unsigned long code);

    // Bytes of the receive range in progress that have arrived so far, and
    // that are still to come.
    std::uint32_t ReceivedCount() const { return recvCount; }
    std::uint32_t ReceiveOutstanding() const { return recvLength - recvCount; }

    // The most bytes one read of a receive range may take, for a deriving
    // class that paces reception (a budget shared by connections); 0 holds
    // reading back altogether, so an input event then reads nothing (withhold
    // IN meanwhile, or the loop reports it again). No limit by default.
    void SetReadLimit(std::uint32_t bytes) { readLimit = bytes; }

    SOCKET GetSocket();
    int get_socket_layer_error();
    // The last socket error number as " %d "; valid until the next call.
    const char* get_socket_layer_string_error();

    std::uint32_t transferState = 0;

private:
    int UpdateSendBufferSize();
    int handle_out_event();
    int handle_in_event();

    const char* sendData = nullptr;
    std::uint32_t sendLength = 0;
    std::uint32_t sendCount = 0;
    char* recvData = nullptr;
    std::uint32_t recvLength = 0;
    std::uint32_t recvCount = 0;
    // Unknown until a socket is attached; below 2 means no chunk limit.
    std::int32_t sendBufferSize = 0;
    unsigned short selectedConditions = 0;
    char errorText[100] = {};
    Com_INetDevice* device = nullptr;

protected:
    SOCKET socket = INVALID_SOCKET;

private:
    bool ownsDevice = true;
    bool sendFailed = false;
    std::uint32_t readLimit = 0xFFFFFFFFu;
};
