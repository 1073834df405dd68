#include "BenchKinds.h"

#include "BenchLibrary.h"
#include "BenchRaw.h"
#include "BenchService.h"

namespace bench {

// name, fixedBlock, manyConnections, bufferSend, serve, client
const Kind kKinds[] = {
    {"plain",      false, true,  true,  ServePlain,                    ClientPlain},
    {"ace-select", true,  true,  false, ServeAce<MakeSelectReactor>,   ClientAce<MakeSelectReactor>},
    {"ace-epoll",  true,  true,  false, ServeAce<MakeDevPollReactor>,  ClientAce<MakeDevPollReactor>},
    {"ace-engine", true,  true,  false, ServeAce<MakeEngineReactor>,   ClientAce<MakeEngineReactor>},
    {"ace-engine-queued", true, true, false, ServeAce<MakeEngineReactor>, ClientAceQueued},
    {"service",    false, true,  false, ServeService,                  ClientService},
    {"raw",        false, false, false, ServeRaw,                      ClientRaw},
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
