#include "support/ConnRecorders.h"

#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/TestSupport.h"

#include <unistd.h>

namespace ipctest {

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
    events.push_back(EstablishedEntry(socket));
    established.push_back(socket);
}

void RecordingConnector::Select(SOCKET socket, unsigned short conditions)
{
    events.push_back(SelectEntry(socket, conditions));
    lastSelected = socket;
    if (loop_ != nullptr)
        loop_->Select(this, socket, conditions);
}

void RecordingConnector::Error()
{
    events.push_back(ErrorEntry(VskGError.Get()));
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
    events.push_back(AcceptedEntry(socket));
    accepted.push_back(socket);
}

void RecordingListener::Select(SOCKET socket, unsigned short conditions)
{
    events.push_back(SelectEntry(socket, conditions));
    lastSelected = socket;
    if (loop_ != nullptr)
        loop_->Select(this, socket, conditions);
}

void RecordingListener::Error()
{
    events.push_back(ErrorEntry(VskGError.Get()));
    errors.push_back(snapshot(log_));
}

}  // namespace ipctest
