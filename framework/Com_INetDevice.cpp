#include "framework/Com_INetDevice.h"

#include "framework/Vsk_SocketPlatform.h"

#include <atomic>

namespace {

std::atomic<Com_INetDevice::Factory> gFactory{nullptr};

}  // namespace

Com_INetDevice* Com_INetDevice::Create(Vsk_SocketWrapper& socket, Type type, bool)
{
    if (const Factory factory = gFactory.load(std::memory_order_acquire))
        if (Com_INetDevice* device = factory(socket, type))
            return device;
    return new Com_INetDevice(socket);
}

void Com_INetDevice::SetFactory(Factory factory)
{
    gFactory.store(factory, std::memory_order_release);
}

Com_INetDevice::Com_INetDevice(Vsk_SocketWrapper& socket) : wrapper(socket) {}

Com_INetDevice::~Com_INetDevice() = default;

int Com_INetDevice::WriteData(const char* data, int length, int flags)
{
    // MSG_NOSIGNAL: a peer that has gone away is EPIPE, not a dead process.
    ssize_t n = ::send(Vsk_Fd(wrapper), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    return static_cast<int>(n);
}

int Com_INetDevice::Read(char* buffer, int length, int flags)
{
    // MSG_DONTWAIT: a read on the strength of HasPendingInput() must not hold
    // the thread when a blocking socket turns out to be empty.
    ssize_t n = ::recv(Vsk_Fd(wrapper), buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT);
    lastReadFull_ = n > 0 && n == length;
    return static_cast<int>(n);
}

void Com_INetDevice::AttachSocket(Vsk_SocketWrapper& socket)
{
    wrapper = socket;
    lastReadFull_ = true;
    pendingChain_ = 0;
}

int Com_INetDevice::HasPendingInput()
{
    if (!lastReadFull_ || pendingChain_ >= kMaxPendingChain) {
        pendingChain_ = 0;
        return 0;
    }
    ++pendingChain_;
    return 1;
}
