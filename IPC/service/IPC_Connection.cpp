/*
 * Gives the application its view of a connection: each call is passed on to the link that does the
 * work. It owns nothing of the link and holds a reference, so it must not be used once the link is
 * destroyed.
 */
#include "IPC/service/IPC_ConnectionLink.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "IPC/IPC_Service.h"

IPC_Connection::IPC_Connection(IPC_ConnectionLink& link, std::uint64_t id) : link_(link), id_(id) {}

int IPC_Connection::Send(int type, const char* data, std::size_t length)
{
    return link_.Send(type, data, length);
}

int IPC_Connection::Send(int type, std::unique_ptr<char[]> body, std::size_t length)
{
    // The body is given up here even when the link refuses the message.
    return link_.Send(type, std::move(body), length);
}

int IPC_Connection::Send(int type, std::shared_ptr<const IPC_Body> body)
{
    return link_.Send(type, std::move(body));
}

void IPC_Connection::Close()
{
    link_.Close();
}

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

std::size_t IPC_Connection::HeldBytes() const
{
    return link_.HeldBytes();
}

IPC_AdmissionPolicy::Limits IPC_PolicyLimits(const IPC_Options& options)
{
    // A limit not copied here keeps its default, whatever the options say.
    IPC_AdmissionPolicy::Limits limits;
    limits.maxMessage = options.maxMessage;
    limits.bodyBudget = options.bodyBudget;
    limits.bodyReserve = options.bodyReserve;
    limits.queueLimit = options.queueLimit;
    limits.headerDeadline = options.headerDeadline;
    limits.bodyDeadline = options.bodyDeadline;
    limits.closeDeadline = options.closeDeadline;
    limits.idleTimeout = options.idleTimeout;
    return limits;
}

const char* IPC_Connection::TlsError() const
{
    const IPC_TlsDevice* tls = link_.Tls();
    // Without TLS the answer is an empty string, not null.
    return tls != nullptr ? tls->FailureText() : "";
}
