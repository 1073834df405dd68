// Codes the library records in the error register (VskGError).
//
//   120000 + n, n below 1000     a runtime-library errno value n
//   120000 + n, n from 10000     a socket-layer error number n
//   121001 .. 121020             the library's own conditions, below;
//   121021 .. 121025             TLS failures of a service connection;
//   121026 .. 121027             those of services found through DNS SRV;
//   121041 .. 121043             those of addresses and Unix sockets;
//                                121000 to 130000 is the library's range
//
// On this platform socket-layer errors are errno values, so they appear as
// 120000 + errno. IPC_ErrorText() (IPC/IPC_ErrorText.h) names any code.
#pragma once

enum : unsigned long {
    IPC_ERR_OS_BASE = 120000,
    // The library's own range, both ends included; a code in it that the
    // library does not use is still taken as one of its own.
    IPC_ERR_OWN_FIRST = 121000,
    IPC_ERR_OWN_LAST = 130000,
    IPC_ERR_SEND_BUSY = 121001,          // TransmitData while a send is in progress
    IPC_ERR_RECV_BUSY = 121002,          // ReceiveData while a receive is in progress
    IPC_ERR_WRONG_SOCKET = 121003,       // NetEvent for a socket other than the object's
    IPC_ERR_BAD_COUNT = 121004,          // count beyond length, or a range of 2^31 bytes or more
    IPC_ERR_HEADER_BUSY = 121005,        // ReceiveHeader while a header is being received
    IPC_ERR_BAD_MAGIC = 121006,          // a header without the magic number
    IPC_ERR_BODY_BUSY = 121007,          // ReceiveMessage while a body is being received
    IPC_ERR_MESSAGE_BUSY = 121008,       // TransmitMessage while a message is in flight
    IPC_ERR_LISTEN_CONDITION = 121009,   // a listening endpoint got an output event
    IPC_ERR_CONNECT_CONDITION = 121010,  // a connector got an input event
    IPC_ERR_BROKEN_SOCKET = 121011,      // the peer closed with bytes outstanding
    IPC_ERR_CLOSED = 121012,             // a message operation on a closed connection
    IPC_ERR_ALREADY_INIT = 121013,       // Init on an initialised listening endpoint
    IPC_ERR_HAS_SOCKET = 121014,         // LLSetSock on a transmission that has a socket
    IPC_ERR_NO_SOCKET = 121015,          // a transfer or event without a socket
    IPC_ERR_NO_MEMORY = 121016,          // no memory for a queue entry
    IPC_ERR_QUEUE_EMPTY = 121017,        // nothing could be taken from the transmit queue
    IPC_ERR_QUEUE_FULL = 121018,         // a message would take the queue beyond its limit
    IPC_ERR_NAME_NOT_FOUND = 121019,     // a host name that does not exist or has no address
    IPC_ERR_RESOLVER = 121020,           // the resolver could not answer
    IPC_ERR_TLS_HANDSHAKE = 121021,      // the TLS handshake failed, or the peer broke TLS
    IPC_ERR_TLS_VERIFY = 121022,         // the peer's certificate did not verify
    IPC_ERR_TLS_TIMEOUT = 121023,        // the TLS handshake did not complete in time
    IPC_ERR_TLS_TRUNCATED = 121024,      // the TLS stream ended without close_notify
    IPC_ERR_TLS_CONFIG = 121025,         // a TLS configuration that cannot be used
    IPC_ERR_SERVICE_NOT_FOUND = 121026,  // no SRV record of the service (NXDOMAIN or none)
    IPC_ERR_SERVICE_UNREACHABLE = 121027,  // no target of the service's SRV records reached
    // 121028 .. 121040 are kept for other conditions of the same series.
    IPC_ERR_BAD_ADDRESS = 121041,        // an address text that is not one of IPC_Address's forms
    IPC_ERR_PATH_TOO_LONG = 121042,      // a Unix socket path beyond 107 bytes
    IPC_ERR_PEER_NOT_ALLOWED = 121043,   // a Unix-socket peer refused by its credentials
};
