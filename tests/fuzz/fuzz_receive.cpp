// libFuzzer entry for the receive-path harness.
#include "ReceiveHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ipcfuzz::RunReceive(data, size);
    return 0;
}
