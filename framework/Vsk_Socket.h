// Socket handle type shared by every socket-owning class.
#pragma once

#include <cstdint>

// A socket handle: unsigned 64 bits in the interface, all bits set when
// there is none. Real handles stay below 2^31 because several calls pass a
// handle through a signed 32-bit value and widen it again.
typedef std::uint64_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
