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

    // The fields the two getters answer (reference_counting_policy().value()
    // and reactor()), read in place: each getter is a call into the ACE
    // library, and the reactor asks them several times a message.
    using PolicyField = ACE_Event_Handler::Reference_Counting_Policy ACE_Event_Handler::*;
    using PolicyValue =
        ACE_Event_Handler::Reference_Counting_Policy::Value ACE_Event_Handler::Reference_Counting_Policy::*;
    using ReactorField = ACE_Reactor* ACE_Event_Handler::*;

    // The handler counts references (Reference_Counting_Policy ENABLED), so
    // that the reactor's add_reference and remove_reference matter to it.
    static bool CountsReferences(const ACE_Event_Handler* eh)
    {
        return eh->*policyField.*policyValue == ACE_Event_Handler::Reference_Counting_Policy::ENABLED;
    }
    // What ACE_Event_Handler::reactor() answers (the non-virtual one).
    static ACE_Reactor* ReactorOf(const ACE_Event_Handler* eh) { return eh->*reactorField; }

    // Whether eh's handle_close is ACE_Event_Handler's own, which does
    // nothing, so that a call of it can be left out: read from its virtual
    // table (GCC's bound member function extension); false where that
    // cannot be told, and before the library's static data is set up.
    static bool ClosesQuietly(ACE_Event_Handler* eh);

private:
    using CloseFunction = int (*)(ACE_Event_Handler*, ACE_HANDLE, ACE_Reactor_Mask);

    static const PolicyField policyField;
    static const PolicyValue policyValue;
    static const ReactorField reactorField;
    static const CloseFunction ownClose;

    std::uint64_t begun_ = 0;
    int inProgress_ = 0;
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
inline bool IPC_AceUpcalls::ClosesQuietly(ACE_Event_Handler* eh)
{
    return ownClose != nullptr && reinterpret_cast<CloseFunction>(eh->*(&ACE_Event_Handler::handle_close)) == ownClose;
}
#pragma GCC diagnostic pop
#else
inline bool IPC_AceUpcalls::ClosesQuietly(ACE_Event_Handler*)
{
    return false;
}
#endif
