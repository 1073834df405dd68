/*
 * Both callbacks append an entry to the event list that Select and Error also write to, keeping
 * their relative order, then store the descriptor for the destructor to close.
 */
#include "support/ConnRecorders.h"

#include <unistd.h>

namespace ipctest {

RecordingConnector::RecordingConnector(Vsk_EventLoop* loop, const LogCapture* log) : SocketRecorder(loop, log) {}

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

RecordingListener::RecordingListener(Vsk_EventLoop* loop, const LogCapture* log) : SocketRecorder(loop, log) {}

RecordingListener::~RecordingListener()
{
    // Descriptors handed out by take() are no longer listed, so their new owner's close is not
    // repeated here.
    for (int s : accepted)
        if (s >= 0)
            ::close(s);
}

int RecordingListener::take()
{
    if (accepted.empty())
        return -1;
    // Newest first: after 5 and then 8 were accepted, this returns 8 and leaves 5.
    int s = accepted.back();
    accepted.pop_back();
    return s;
}

void RecordingListener::ConnectionAccepted(int socket)
{
    events.push_back(AcceptedEntry(socket));
    accepted.push_back(socket);
}

}  // namespace ipctest
