/*
 * Turns byte-layer activity into journal entries. The transmission's callbacks first add their
 * entry and then run the matching hook, if one is set, so whatever a hook adds lands after the
 * callback's own entry. Log records reach the same journal through the log capture's hook, which
 * keeps them in order with the callbacks.
 */
#include "support/LLDoubles.h"

#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketWrapper.h"

namespace ipctest {

namespace {

// The device's constructor takes a non-const wrapper it copies from.
Vsk_SocketWrapper& wrapper_of(SOCKET sock)
{
    // Static so that the returned reference outlives the call; the next call overwrites it, so it
    // must be used at once.
    static Vsk_SocketWrapper scratch;
    scratch = Vsk_SocketWrapper(sock);
    return scratch;
}

}  // namespace

Journal::Journal(int threshold)
    : log_(threshold, [this](const Vsk_LogRecord& r, unsigned long code) {
          add(RecordEntry(r.severity, r.function, r.text, code));
      })
{
}

void Journal::clear()
{
    entries_.clear();
    log_.clear();
}

RecordingLL::RecordingLL(Journal& journal) : journal_(journal) {}

RecordingLL::RecordingLL(Journal& journal, SOCKET sock)
    : IPC_LLTransmission(sock), journal_(journal)
{
}

RecordingLL::RecordingLL(Journal& journal, Com_INetDevice* device)
    : IPC_LLTransmission(device), journal_(journal)
{
}

int RecordingLL::DataTransmitted()
{
    journal_.add("DataTransmitted");
    return onTransmitted ? onTransmitted() : 0;
}

int RecordingLL::DataReceived()
{
    journal_.add("DataReceived");
    return onReceived ? onReceived() : 0;
}

void RecordingLL::Select(SOCKET fd, unsigned short conditions)
{
    journal_.add(ipctest::Sel(fd, conditions));
    if (onSelect)
        onSelect(fd, conditions);
}

void RecordingLL::Error()
{
    // The code is read before the hook runs, so a hook that changes the register cannot alter this
    // entry.
    journal_.add(Err(VskGError.Get()));
    if (onError)
        onError();
}

RecordingDevice::RecordingDevice(Journal& journal, SOCKET sock, bool* destroyed)
    : Com_INetDevice(wrapper_of(sock)), journal_(journal), destroyed_(destroyed)
{
}

RecordingDevice::~RecordingDevice()
{
    if (destroyed_ != nullptr)
        *destroyed_ = true;
}

void RecordingDevice::AttachSocket(Vsk_SocketWrapper& socket)
{
    journal_.add(Attach(static_cast<SOCKET>(socket)));
    Com_INetDevice::AttachSocket(socket);
}

}  // namespace ipctest
