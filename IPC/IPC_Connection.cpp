/*
 * Forwards calls to the link that contains this object, where queue, phase and TLS state live.
 */
#include "IPC/IPC_ConnectionLink.h"
#include "IPC/IPC_Service.h"

// The link is still under construction here, so only bind the reference.
IPC_Connection::IPC_Connection(IPC_ConnectionLink& link, std::uint64_t id) : link_(link), id_(id) {}

// 0 can mean merely queued behind an earlier message.
int IPC_Connection::Send(int type, const char* data, std::size_t length)
{
    return link_.Send(type, data, length);
}

void IPC_Connection::Close()
{
    link_.Close();
}

// Drops queued messages, unlike Close().
void IPC_Connection::Abort()
{
    link_.Abort();
}

bool IPC_Connection::Open() const
{
    return link_.Open();
}

std::size_t IPC_Connection::QueuedBytes() const
{
    return link_.Queued();
}

const char* IPC_Connection::TlsError() const
{
    return link_.TlsError();
}
