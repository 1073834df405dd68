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
    while (QueueEntry* entry = dequeue()) {
        if (entry->kind == 1) {
            delete[] entry->buffer->str();
            delete entry->buffer;
        }
        delete entry;
    }
    release_pending();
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
    return entry;
}

// Also called whenever a message is started: an array still held then
// belongs to a message that never completed (refused, or its connection
// closed underneath), from which nothing can be sent any more; releasing it
// there keeps it from leaking.
void IPC_QTransmission::release_pending()
{
    delete[] pendingData;
    pendingData = nullptr;
}

int IPC_QTransmission::TransmitMessage(int type, Vsk_oBuffer* buffer)
{
    if (busy()) {
        auto* entry = new (std::nothrow) QueueEntry;
        if (!entry) {
            VskGError.Set(IPC_ERR_NO_MEMORY);
            Error();
            // The buffer is ours from the call on, also on failure; it was
            // never frozen, so its array goes with it.
            delete buffer;
            return -1;
        }
        entry->kind = 1;
        entry->type = type;
        entry->buffer = buffer;
        enqueue(entry);
        return 0;
    }
    release_pending();
    pendingData = buffer->str();
    const auto length = static_cast<unsigned long>(buffer->pcount());
    const int rc = IPC_ILTransmission::TransmitMessage(type, pendingData, length);
    startFailed = rc == -1;
    delete buffer;
    if (rc == -1) {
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
        entry->kind = 0;
        entry->type = 0;
        entry->buffer = nullptr;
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

void IPC_QTransmission::MessageTransmitted()
{
    if (pendingData)
        release_pending();
    if (queueCount != 0 && TransmitMessageFromQueue() == -1)
        Error();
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
    // After the calls below only locals are touched: they may run Error(),
    // which may close or queue on this object.
    if (entry->kind == 1) {
        Vsk_oBuffer* buffer = entry->buffer;
        release_pending();
        pendingData = buffer->str();
        const auto length = static_cast<unsigned long>(buffer->pcount());
        // Its failures have been reported by the layers below.
        startFailed = IPC_ILTransmission::TransmitMessage(entry->type, pendingData, length) == -1;
        delete buffer;
    } else {
        CarryOutClose();
    }
    delete entry;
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
