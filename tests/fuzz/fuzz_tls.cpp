// libFuzzer entry for the TLS device's receive-path harness.
#include "TlsHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ipcfuzz::RunTls(data, size);
    return 0;
}
