// Socket handle type shared by every socket-owning class.
#pragma once

#include <cstdint>

// A socket handle: unsigned 64 bits in the interface, all bits set when
// there is none. Real handles stay below 2^31 because several calls pass a
// handle through a signed 32-bit value and widen it again.
typedef std::uint64_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);

// A handle passed through a signed 32-bit value and widened again, as the
// framework's event loops and the reactor binding carry it: real handles are
// unchanged and INVALID_SOCKET survives the round trip.
inline SOCKET Vsk_ThroughInt32(SOCKET s)
{
    return static_cast<SOCKET>(static_cast<std::int64_t>(static_cast<std::int32_t>(s)));
}
