#include "IPC/IPC_QTransmission.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"

#include <new>

IPC_QTransmission::IPC_QTransmission(int sock, unsigned long blockSize)
    : IPC_ILTransmission(sock, blockSize)
{
}

IPC_QTransmission::IPC_QTransmission(unsigned long blockSize) : IPC_ILTransmission(blockSize) {}

IPC_QTransmission::IPC_QTransmission(Com_INetDevice* device, unsigned long blockSize)
    : IPC_ILTransmission(device, blockSize)
{
}

IPC_QTransmission::~IPC_QTransmission()
{
    release_queue();
    release_pending();
    while (keptCount != 0)
        Vsk_oBuffer::Release(kept[--keptCount]);
}

Vsk_oBuffer* IPC_QTransmission::TakeBuffer(std::size_t capacity)
{
    if (keptCount == 0)
        return Vsk_oBuffer::Take(capacity);
    return Vsk_oBuffer::Reuse(kept[--keptCount], capacity);
}

// A buffer this object is done with: kept for TakeBuffer() when it came from
// Take() and there is room, else released.
void IPC_QTransmission::release_buffer(Vsk_oBuffer* buffer)
{
    if (keptCount < kKeptBuffers && Vsk_oBuffer::Recycle(buffer)) {
        kept[keptCount++] = buffer;
        return;
    }
    Vsk_oBuffer::Release(buffer);
}

bool IPC_QTransmission::busy() const
{
    return (messageState & (IL_TRANSMITTING | IL_CLOSED)) != 0;
}

void IPC_QTransmission::enqueue(QueueEntry* entry)
{
    entry->next = nullptr;
    if (queueTail)
        queueTail->next = entry;
    else
        queueHead = entry;
    queueTail = entry;
    ++queueCount;
    queuedBytes += entry->length;
}

IPC_QTransmission::QueueEntry* IPC_QTransmission::dequeue()
{
    QueueEntry* entry = queueHead;
    if (!entry)
        return nullptr;
    queueHead = entry->next;
    if (!queueHead)
        queueTail = nullptr;
    --queueCount;
    queuedBytes -= entry->length;
    return entry;
}

void IPC_QTransmission::release_queue()
{
    while (QueueEntry* entry = dequeue()) {
        if (entry->kind == EntryKind::Message) {
            // Frozen first, so that the array goes with the release that
            // matches its allocation; a reusable one keeps it.
            if (!entry->buffer->Reusable())
                delete[] entry->buffer->str();
            Vsk_oBuffer::Release(entry->buffer);
        }
        delete entry;
    }
}

// Also called whenever a message is started: an array still held then
// belongs to a message that never completed (refused, or its connection
// closed underneath), from which nothing can be sent any more; releasing it
// there keeps it from leaking.
void IPC_QTransmission::release_pending()
{
    if (pendingBuffer != nullptr) {
        Vsk_oBuffer* const buffer = pendingBuffer;
        pendingBuffer = nullptr;
        pendingData = nullptr;
        release_buffer(buffer);
        return;
    }
    delete[] pendingData;
    pendingData = nullptr;
}

// Takes the bytes out of `buffer` as the message in flight and releases the
// buffer object. The result is the message layer's: on -1 its Error() has
// run and may have closed, so nothing of this object is written after a
// failed call.
int IPC_QTransmission::start_message(int type, Vsk_oBuffer* buffer)
{
    release_pending();
    // A reusable buffer stays whole until its message is sent, so that its
    // array serves a later Take(); any other gives its array up now.
    const bool reusable = buffer->Reusable();
    pendingData = reusable ? const_cast<char*>(buffer->data()) : buffer->str();
    if (reusable)
        pendingBuffer = buffer;
    const auto length = static_cast<unsigned long>(buffer->pcount());
    // Set before the call: a close made from the Error() of a refused start
    // must find the message stuck and close at once instead of queuing.
    startFailed = true;
    const int rc = IPC_ILTransmission::TransmitMessage(type, pendingData, length);
    if (!reusable)
        Vsk_oBuffer::Release(buffer);
    if (rc == 0)
        startFailed = false;
    return rc;
}

int IPC_QTransmission::TransmitMessage(int type, Vsk_oBuffer* buffer)
{
    if (busy()) {
        const auto length = static_cast<std::size_t>(buffer->pcount());
        const bool full =
            queueLimit != 0 && (queuedBytes > queueLimit || length > queueLimit - queuedBytes);
        auto* entry = full ? nullptr : new (std::nothrow) QueueEntry;
        if (!entry) {
            const int rc = ReportFailure(full ? IPC_ERR_QUEUE_FULL : IPC_ERR_NO_MEMORY);
            // The buffer is ours from the call on, also on failure; it was
            // never frozen, so its array goes with it.
            Vsk_oBuffer::Release(buffer);
            return rc;
        }
        entry->kind = EntryKind::Message;
        entry->type = type;
        entry->buffer = buffer;
        entry->length = length;
        enqueue(entry);
        return 0;
    }
    if (start_message(type, buffer) == -1) {
        IPC_LOG(3, "IPC_QTransmission::TransmitMessage",
                "TransmitMessage: IPC_ILTransmission::TransmitMessage failed\n");
        return -1;
    }
    return 0;
}

void IPC_QTransmission::CloseConnection()
{
    const bool stuck = (messageState & IL_TRANSMITTING) && (startFailed || SendFailed());
    if (busy() && !stuck) {
        auto* entry = new (std::nothrow) QueueEntry;
        if (!entry) {
            VskGError.Set(IPC_ERR_NO_MEMORY);
            Error();
            return;
        }
        entry->kind = EntryKind::Close;
        entry->type = 0;
        entry->buffer = nullptr;
        entry->length = 0;
        enqueue(entry);
        return;
    }
    startFailed = false;
    CarryOutClose();
}

void IPC_QTransmission::CarryOutClose()
{
    IPC_ILTransmission::CloseConnection();
}

void IPC_QTransmission::AbortConnection()
{
    startFailed = false;
    // Closed first, so that nothing is sent from the arrays released below.
    CarryOutClose();
    release_queue();
    release_pending();
}

void IPC_QTransmission::MessageTransmitted()
{
    release_pending();
    if (queueCount != 0 && TransmitMessageFromQueue() == -1)
        Error();
    // Last statement: the next request is under way, so whatever the callee
    // queues or closes comes behind the queue.
    MessageSent();
}

int IPC_QTransmission::TransmitMessageFromQueue()
{
    QueueEntry* entry = dequeue();
    if (!entry) {
        VskGError.Set(IPC_ERR_QUEUE_EMPTY);
        IPC_LOG(3, "IPC_QTransmission::TransmitMessageFromQueue",
                "TransmitMessageFromQueue: Can't get message from queue\n");
        return -1;
    }
    // The entry is released before the request is carried out: the calls
    // below may run Error(), which may close or queue on this object.
    const EntryKind kind = entry->kind;
    const int type = entry->type;
    Vsk_oBuffer* buffer = entry->buffer;
    delete entry;
    if (kind == EntryKind::Message)
        start_message(type, buffer);  // its failures are reported below
    else
        CarryOutClose();
    return 0;
}

int IPC_QTransmission::ReceiveHeader()
{
    return IPC_ILTransmission::ReceiveHeader();
}

int IPC_QTransmission::ReceiveMessage(char* buffer)
{
    return IPC_ILTransmission::ReceiveMessage(buffer);
}

int IPC_QTransmission::IsConnectionClosed()
{
    return IPC_ILTransmission::IsConnectionClosed();
}

int IPC_QTransmission::SetSock(int sock)
{
    if (IPC_ILTransmission::SetSock(static_cast<SOCKET>(sock)) == -1) {
        IPC_LOG(3, "IPC_QTransmission::SetSock", "SetSock failed\n");
        return -1;
    }
    // An Error() raised while attaching may have closed the connection again
    // or started a message: the queue then waits for the next opportunity.
    if (queueCount != 0 && !busy() && TransmitMessageFromQueue() == -1) {
        IPC_LOG(3, "IPC_QTransmission::SetSock", "SetSock: TransmitMessageFromQueue failed\n");
        return -1;
    }
    return 0;
}

int IPC_QTransmission::NetEvent(int fd, unsigned short condition)
{
    return IPC_LLTransmission::NetEvent(static_cast<SOCKET>(fd), condition);
}
