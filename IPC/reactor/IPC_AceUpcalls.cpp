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

namespace {

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
struct OwnClose final : ACE_Event_Handler {};

// ACE_Event_Handler's own handle_close, as a handler's virtual table holds it.
int (*own_close())(ACE_Event_Handler*, ACE_HANDLE, ACE_Reactor_Mask)
{
    static OwnClose plain;
    return reinterpret_cast<int (*)(ACE_Event_Handler*, ACE_HANDLE, ACE_Reactor_Mask)>(
        plain.*(&ACE_Event_Handler::handle_close));
}
#pragma GCC diagnostic pop
#else
int (*own_close())(ACE_Event_Handler*, ACE_HANDLE, ACE_Reactor_Mask)
{
    return nullptr;
}
#endif

}  // namespace

const IPC_AceUpcalls::CloseFunction IPC_AceUpcalls::ownClose = own_close();
