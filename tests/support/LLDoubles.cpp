#include "support/LLDoubles.h"

#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketWrapper.h"

namespace ipctest {

namespace {

std::string handle(SOCKET fd)
{
    return fd == INVALID_SOCKET ? std::string("INVALID") : std::to_string(fd);
}

// The device's constructor takes a non-const wrapper it copies from.
Vsk_SocketWrapper& wrapper_of(SOCKET sock)
{
    static Vsk_SocketWrapper scratch;
    scratch = Vsk_SocketWrapper(sock);
    return scratch;
}

}  // namespace

std::string Sel(SOCKET fd, unsigned short conditions)
{
    return "Select(" + handle(fd) + "," + std::to_string(conditions) + ")";
}

std::string Err(unsigned long code)
{
    return "Error " + std::to_string(code);
}

std::string Rec(int severity, const std::string& function, const std::string& text,
                unsigned long codeAtRecord)
{
    return "log " + std::to_string(severity) + " " + function + " \"" + text + "\" @" +
           std::to_string(codeAtRecord);
}

std::string Attach(SOCKET fd)
{
    return "AttachSocket(" + handle(fd) + ")";
}

Journal::Journal(int threshold) : savedThreshold_(VskGLog.GetThreshold())
{
    VskGLog.SetThreshold(threshold);
    VskGLog.SetSink([this](const Vsk_LogRecord& r) {
        records_.push_back(r);
        add(Rec(r.severity, r.function, r.text, VskGError.Get()));
    });
}

Journal::~Journal()
{
    VskGLog.SetSink({});
    VskGLog.SetThreshold(savedThreshold_);
}

void Journal::clear()
{
    entries_.clear();
    records_.clear();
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
