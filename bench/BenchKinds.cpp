#include "BenchKinds.h"

#include "BenchLibrary.h"
#include "BenchRaw.h"

namespace bench {

// name, fixedBlock, manyConnections, bufferSend, engine, serve, client
const Kind kKinds[] = {
    {"plain",      false, true,  true,  true,  ServePlain,                    ClientPlain},
    {"ace-select", true,  true,  false, false, ServeAce<MakeSelectReactor>,   ClientAce<MakeSelectReactor>},
    {"ace-epoll",  true,  true,  false, false, ServeAce<MakeDevPollReactor>,  ClientAce<MakeDevPollReactor>},
    {"raw",        false, false, false, false, ServeRaw,                      ClientRaw},
};
const std::size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

const Kind* FindKind(const std::string& name)
{
    for (const Kind& k : kKinds)
        if (name == k.name)
            return &k;
    return nullptr;
}

}  // namespace bench
