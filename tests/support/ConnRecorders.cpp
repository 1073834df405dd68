#include "support/ConnRecorders.h"

#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/TestSupport.h"

#include <unistd.h>

namespace ipctest {

std::string SelectEvent(SOCKET fd, unsigned short conditions)
{
    return "Select(" + std::to_string(static_cast<long long>(fd)) + ", " +
           std::to_string(conditions) + ")";
}

std::string ErrorEvent(unsigned long code)
{
    return "Error(" + std::to_string(code) + ")";
}

std::string EstablishedEvent(SOCKET fd)
{
    return "Established(" + std::to_string(static_cast<long long>(fd)) + ")";
}

std::string AcceptedEvent(int fd)
{
    return "Accepted(" + std::to_string(fd) + ")";
}

namespace {

ErrorSnapshot snapshot(const LogCapture* log)
{
    return ErrorSnapshot{log != nullptr ? log->records().size() : 0, OpenDescriptorCount()};
}

}  // namespace

RecordingConnector::RecordingConnector(Vsk_EventLoop* loop, const LogCapture* log)
    : loop_(loop), log_(log)
{
}

RecordingConnector::~RecordingConnector()
{
    for (SOCKET s : established)
        ::close(static_cast<int>(s));
}

void RecordingConnector::ConnectionEstablished(SOCKET socket)
{
    events.push_back(EstablishedEvent(socket));
    established.push_back(socket);
}

void RecordingConnector::Select(SOCKET socket, unsigned short conditions)
{
    events.push_back(SelectEvent(socket, conditions));
    lastSelected = socket;
    if (loop_ != nullptr)
        loop_->Select(this, socket, conditions);
}

void RecordingConnector::Error()
{
    events.push_back(ErrorEvent(VskGError.Get()));
    errors.push_back(snapshot(log_));
}

RecordingListener::RecordingListener(Vsk_EventLoop* loop, const LogCapture* log)
    : loop_(loop), log_(log)
{
}

RecordingListener::~RecordingListener()
{
    for (int s : accepted)
        if (s >= 0)
            ::close(s);
}

int RecordingListener::take()
{
    if (accepted.empty())
        return -1;
    int s = accepted.back();
    accepted.pop_back();
    return s;
}

void RecordingListener::ConnectionAccepted(int socket)
{
    events.push_back(AcceptedEvent(socket));
    accepted.push_back(socket);
}

void RecordingListener::Select(SOCKET socket, unsigned short conditions)
{
    events.push_back(SelectEvent(socket, conditions));
    lastSelected = socket;
    if (loop_ != nullptr)
        loop_->Select(this, socket, conditions);
}

void RecordingListener::Error()
{
    events.push_back(ErrorEvent(VskGError.Get()));
    errors.push_back(snapshot(log_));
}

}  // namespace ipctest
