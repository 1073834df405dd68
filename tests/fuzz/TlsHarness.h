// The TLS device's receive path under hostile bytes, shared by the fuzz
// target and its replay. The device is a server on one end of a socket
// pair; the other end is driven here, by a client session over memory BIOs
// (the peer) and by raw writes.
//
// Input layout:
//   byte 0   bit 0: 0 the rest is sent raw in place of a handshake; 1 a real
//            handshake first, then the rest is a list of operations
//   ops      each a byte: op = b % 6, then one length byte n where it needs
//            one: 0 the peer sends the next n input bytes as application
//            data; 1 the next n input bytes are sent raw (garbage inside
//            the stream); 2 the device reads up to n + 1 bytes; 3 the peer
//            sends close_notify; 4 the stream ends (shutdown); 5 the device
//            is asked HasPendingInput() and, when yes, reads
//
// Checks, aborting on a disagreement: a read never answers more than asked;
// every byte the device delivers is the next byte the peer sent as
// application data (garbage is never delivered); after close_notify a
// read answers 0; a failure is kept (the next call fails with the same
// errno) and has a reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipcfuzz {

void RunTls(const std::uint8_t* data, std::size_t size);

}  // namespace ipcfuzz
