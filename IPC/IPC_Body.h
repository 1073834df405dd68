// IPC_Body: an immutable message body that several connections may send
// without copying it: IPC_Connection::Send(type, std::shared_ptr<const
// IPC_Body>) queues a reference, and the bytes are released when the last
// connection has sent it (or dropped it) and the caller has let go.
//
// Owns its bytes. Immutable once made, so any thread may share it.
#pragma once

#include "IPC/IPC_Export.h"

#include <cstddef>
#include <memory>

class IPC_EXPORT IPC_Body {
public:
    // Takes `data`, which holds `length` bytes, without copying it.
    IPC_Body(std::unique_ptr<char[]> data, std::size_t length);
    // Copies `length` bytes from `data` once.
    IPC_Body(const char* data, std::size_t length);
    IPC_Body(const IPC_Body&) = delete;
    IPC_Body& operator=(const IPC_Body&) = delete;

    const char* Data() const { return data_.get(); }
    std::size_t Length() const { return length_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t length_;
};
