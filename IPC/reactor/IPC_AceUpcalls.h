// IPC_AceUpcalls: the count of IPC_AceReactorImpl's calls into its handlers,
// shared by its parts. handle_events answers how many a round made, and a
// registration tells by it whether it comes from inside the very upcall
// that removed the handle. Internal; not installed.
//
// Owns nothing. Call only from the reactor's owner thread.
#pragma once

#include <ace/Event_Handler.h>

#include <cstdint>

class IPC_AceUpcalls {
public:
    IPC_AceUpcalls() = default;
    IPC_AceUpcalls(const IPC_AceUpcalls&) = delete;
    IPC_AceUpcalls& operator=(const IPC_AceUpcalls&) = delete;

    // One upcall, from construction to destruction.
    class Scope {
    public:
        explicit Scope(IPC_AceUpcalls& upcalls) : upcalls_(upcalls)
        {
            ++upcalls_.begun_;
            ++upcalls_.inProgress_;
        }
        ~Scope() { --upcalls_.inProgress_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        IPC_AceUpcalls& upcalls_;
    };

    // Upcalls begun so far: while one is in progress, the latest one's number.
    std::uint64_t Begun() const { return begun_; }
    bool InProgress() const { return inProgress_ > 0; }

    // The handler counts references (Reference_Counting_Policy ENABLED), so
    // that the reactor's add_reference and remove_reference matter to it.
    static bool CountsReferences(const ACE_Event_Handler* eh)
    {
        return const_cast<ACE_Event_Handler*>(eh)->reference_counting_policy().value() ==
               ACE_Event_Handler::Reference_Counting_Policy::ENABLED;
    }

private:
    std::uint64_t begun_ = 0;
    int inProgress_ = 0;
};
