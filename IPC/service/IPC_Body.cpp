/*
 * Holds one message body in a heap array it owns, either taken over or copied in.
 */
#include "IPC/IPC_Body.h"

#include <cstring>

IPC_Body::IPC_Body(std::unique_ptr<char[]> data, std::size_t length) : data_(std::move(data)), length_(length) {}

IPC_Body::IPC_Body(const char* data, std::size_t length)
    : data_(new char[length > 0 ? length : 1]), length_(length)
{
    if (length != 0)
        std::memcpy(data_.get(), data, length);
}
