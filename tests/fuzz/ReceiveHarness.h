// The receive-path harness shared by the fuzz target and the regression
// replay: arbitrary bytes, served in chunk sizes taken from the input, go
// through a message transmission whose application asks for the next header
// after every body. Every header, body and failure code is checked against
// an independent decoding of the same bytes; any disagreement aborts.
//
// Input layout:
//   byte 0   setup: bits 0-1 block size (12, 16, 64, 12), bit 2 queued class,
//            bit 3 the device reports pending input while bytes remain,
//            bits 4-5 end of stream (peer closed, reset, would block, peer
//            closed), bit 6 the application closes inside its callbacks (else
//            after the event returns), bit 7 it supplies each body buffer
//            after the event returns (else inside HeaderReceived)
//   byte 1   bits 0-2: k, the number of chunk sizes that follow; bits 3-4:
//            how many times the application attaches a new socket after a
//            refused or malformed header and reads on (with 12-byte blocks,
//            as every object frames after a close); bit 5: the read-ahead
//            device serves the transmission (watched by an event loop, one
//            chunk per read of the caller's range and its block together;
//            bit 3 and bits 3-4 then do not apply: it answers pending input
//            itself, and nothing is read on after a close)
//   k bytes  chunk sizes, used in turn (0: one would-block answer)
//   rest     the byte stream the peer sent
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipcfuzz {

// Largest body the application accepts; a longer announcement is refused
// by closing the connection, without allocating anything.
constexpr unsigned long kMaxBody = 1ul << 20;

void RunReceive(const std::uint8_t* data, std::size_t size);

}  // namespace ipcfuzz
