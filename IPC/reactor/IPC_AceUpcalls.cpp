#include "IPC/reactor/IPC_AceUpcalls.h"

namespace {

// The fields behind ACE_Event_Handler's getters. Naming a private member in
// an explicit instantiation is exempt from access checking: each Expose
// below defines the function that answers its member.
struct PolicyTag {
    using Type = IPC_AceUpcalls::PolicyField;
    friend constexpr Type field(PolicyTag);
};
struct PolicyValueTag {
    using Type = IPC_AceUpcalls::PolicyValue;
    friend constexpr Type field(PolicyValueTag);
};
struct ReactorTag {
    using Type = IPC_AceUpcalls::ReactorField;
    friend constexpr Type field(ReactorTag);
};

template <class Tag, typename Tag::Type Member>
struct Expose {
    friend constexpr typename Tag::Type field(Tag) { return Member; }
};

template struct Expose<PolicyTag, &ACE_Event_Handler::reference_counting_policy_>;
template struct Expose<PolicyValueTag, &ACE_Event_Handler::Reference_Counting_Policy::value_>;
template struct Expose<ReactorTag, &ACE_Event_Handler::reactor_>;

}  // namespace

const IPC_AceUpcalls::PolicyField IPC_AceUpcalls::policyField = field(PolicyTag{});
const IPC_AceUpcalls::PolicyValue IPC_AceUpcalls::policyValue = field(PolicyValueTag{});
const IPC_AceUpcalls::ReactorField IPC_AceUpcalls::reactorField = field(ReactorTag{});
