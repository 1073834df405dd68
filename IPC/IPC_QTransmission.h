// IPC_QTransmission: a message transmission that accepts a message, or a
// close request, at any moment.
//
// While a message is in flight or the connection is closed, requests are
// queued and carried out strictly in the order they were made: one per
// MessageTransmitted() and one per successful SetSock(), also across a close
// and a later SetSock().
//
// Takes ownership of every Vsk_oBuffer given to TransmitMessage(), whether
// the call succeeds or fails: the caller must not touch it afterwards. The
// buffer's bytes are sent straight from its array, which is released once
// the message has been transmitted. A buffer object is released with
// Vsk_oBuffer::Release(): deleted, or kept for reuse when it came from
// Vsk_oBuffer::Take() (such a buffer is kept, array and all, until its
// message has been transmitted, and then, up to kKeptBuffers, by this object
// for TakeBuffer()). The destructor releases every queued buffer, the
// message in flight and the kept buffers; it closes nothing.
//
// Back-pressure: QueuedBytes() measures the queue, SetQueueLimit() bounds
// it, and MessageSent() reports each message that has gone out.
//
// Call only from the event loop's thread.
#pragma once

#include "IPC/IPC_ILTransmission.h"
#include "framework/Vsk_oBuffer.h"

#include <cstddef>

class IPC_EXPORT IPC_QTransmission : public IPC_ILTransmission {
public:
    IPC_QTransmission(int sock, unsigned long blockSize);
    // No socket: every message is queued until SetSock().
    explicit IPC_QTransmission(unsigned long blockSize = 12);
    IPC_QTransmission(Com_INetDevice* device, unsigned long blockSize);
    ~IPC_QTransmission() override;

    using IPC_ILTransmission::TransmitMessage;
    using IPC_LLTransmission::NetEvent;

    // Receiving is unchanged from IPC_ILTransmission.
    int ReceiveHeader() override;
    int ReceiveMessage(char* buffer);

    // Closes now when idle; queues a close request while a message is in
    // flight or the connection is closed. A message in flight that can no
    // longer complete (refused, or its transfer failed) never produces the
    // MessageTransmitted() that would carry a queued close out: the close is
    // then made at once (also from the Error() that reports the refusal),
    // and the requests queued behind it wait for the next SetSock().
    void CloseConnection() override;

    // Sends the buffer's bytes as one message now, or queues them. `buffer`
    // must not be null. A message that would take QueuedBytes() beyond the
    // queue limit is refused: IPC_ERR_QUEUE_FULL, Error(), the buffer deleted
    // with its array, -1, the queue unchanged.
    virtual int TransmitMessage(int type, Vsk_oBuffer* buffer);

    // Closes at once, like IPC_ILTransmission::CloseConnection(), whatever is
    // queued or in flight, and releases every queued buffer and the message
    // in flight: QueuedRequests() and QueuedBytes() are 0 afterwards. No
    // callback is made for what was dropped.
    void AbortConnection();

    // 1 once the connection is closed (a queued close only once carried out),
    // else 0.
    virtual int IsConnectionClosed();

    // Attaches a socket, then carries out the oldest queued request.
    int SetSock(int sock);

    // `fd` travels as a signed 32-bit value; -1 widens to INVALID_SOCKET.
    int NetEvent(int fd, unsigned short condition);

    // A buffer as Vsk_oBuffer::Take(capacity) gives it, preferably one of
    // those that this object kept from the messages it has transmitted (at
    // most kKeptBuffers; the rest go to Vsk_oBuffer::Release()), so that a
    // sender of many small messages reaches no thread's spares. Hand it to
    // TransmitMessage() or release it with Vsk_oBuffer::Release().
    Vsk_oBuffer* TakeBuffer(std::size_t capacity);
    static constexpr std::size_t kKeptBuffers = 16;

    // Requests waiting in the queue.
    std::size_t QueuedRequests() const { return queueCount; }

    // Body bytes of the queued messages, not counting the one in flight.
    std::size_t QueuedBytes() const { return queuedBytes; }

    // Refuse a message that would take QueuedBytes() beyond `bytes`; 0 (the
    // default) means no limit. A message sent at once is never refused, and
    // lowering the limit drops nothing already queued.
    void SetQueueLimit(std::size_t bytes) { queueLimit = bytes; }

protected:
    // A message of this object has been handed to the socket completely.
    // Called once per message, as the last thing of its completion, after
    // the next queued request has been started (or carried out, for a
    // close): anything queued or closed here goes behind the queue. The
    // default does nothing. Must not destroy the object.
    virtual void MessageSent() {}

    // Closes the connection for a close request, made at once or carried out
    // from the queue. Closes as IPC_ILTransmission; a deriving class that
    // ties more state to the connection overrides it to release that too,
    // calling this one.
    virtual void CarryOutClose();

private:
    enum class EntryKind { Message, Close };

    struct QueueEntry {
        EntryKind kind;
        int type;             // messages only
        Vsk_oBuffer* buffer;  // messages only; owned
        std::size_t length;   // body bytes, counted in queuedBytes
        QueueEntry* next;
    };

    void MessageTransmitted() override;
    int TransmitMessageFromQueue();
    bool busy() const;
    void enqueue(QueueEntry* entry);
    QueueEntry* dequeue();
    void release_pending();
    void release_buffer(Vsk_oBuffer* buffer);
    void release_queue();
    int start_message(int type, Vsk_oBuffer* buffer);

    // Intrusive FIFO: one allocation per queued request and nothing else.
    QueueEntry* queueHead = nullptr;
    QueueEntry* queueTail = nullptr;
    std::size_t queueCount = 0;
    std::size_t queuedBytes = 0;
    std::size_t queueLimit = 0;
    char* pendingData = nullptr;
    // The buffer of the message in flight when it is one that Release() may
    // keep: pendingData is then its array, released with it.
    Vsk_oBuffer* pendingBuffer = nullptr;
    // Buffers from Take() given back by transmitted messages, for TakeBuffer().
    Vsk_oBuffer* kept[kKeptBuffers] = {};
    std::size_t keptCount = 0;
    // The message layer refused the message in flight: it will not complete.
    bool startFailed = false;
};
