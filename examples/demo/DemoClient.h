// DemoClient.h: the demo's client, which reaches the echo service by name,
// and its checks.
#pragma once

#include <cstddef>
#include <vector>

namespace demo {

struct ExchangeStats {
    std::size_t messages = 0;  // echoed intact
    unsigned long long bytesSent = 0;
    unsigned long long bytesEchoed = 0;
    std::size_t largest = 0;
    int corrupted = 0;
    int errors = 0;
    bool timedOut = false;
    double elapsed = 0;  // seconds
};

// Edges first (empty, around the header size, around common buffer sizes,
// several MiB), then sizes biased small from a fixed seed; none above
// `maxMessage`.
std::vector<std::size_t> MessageSizes(std::size_t count, unsigned long maxMessage);

// Connects with OpenConnection(kServiceName) on a reactor of its own, sends
// one message of each size and checks each echo byte for byte before the
// next, then the end of session; gives up after `seconds`.
// With `local`, on the named local Unix socket instead.
ExchangeStats RunClient(const std::vector<std::size_t>& sizes, int seconds, bool local = false);

// A header announcing 0xFFFFFFFF body bytes, sent over a raw connection to
// 127.0.0.1:port (with `local`, the named local Unix socket): true when the
// service closes it without waiting for (or allocating) the body.
bool OversizeHeaderIsRefused(int port, bool local = false);

}  // namespace demo
