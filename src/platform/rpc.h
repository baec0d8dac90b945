// SPDX-License-Identifier: Apache-2.0
/*
 * Remote calls on typed capabilities.
 *
 * An RPC function is a type derived from Rpc_function<NUMBER, RET, ARGS...>
 * with a static `name`. Its message capacities follow from its signature:
 * the call message holds 40 bytes plus the arguments (the function number
 * not counted), the reply 40 bytes plus the result (8 for a capability).
 *
 * Capability<T>::_call<F>(args...) makes the call:
 *
 *  1. build the call and reply messages on the stack with F's capacities;
 *  2. append the function number (64 bits), then each argument; a value
 *     that does not fit is left out and the call is made all the same;
 *  3. trace an Rpc_call event {name, call message};
 *  4. ipc_call on a counted copy of the capability, accepting one reply
 *     capability for a capability result and none otherwise;
 *  5. result -1: throw Ipc_error, without an Rpc_returned event;
 *  6. trace an Rpc_returned event {name, reply message};
 *  7. read the result from offset 0 of the reply data: Ipc_error when the
 *     reply carries fewer data bytes than the result (a reply without its
 *     result is a failed call, not a zero result). A message's data never
 *     exceed its capacity, so this also refuses a reply capacity smaller
 *     than the result. A capability result is a counted
 *     copy of reply slot 0, or an invalid capability when the reply carries
 *     none.
 *
 * Nothing is allocated on the heap. Thread-safe as far as the capability's
 * object is.
 */
#pragma once

#include "platform/ipc.h"
#include "platform/trace.h"

#include <type_traits>

namespace Tarnic {

template <typename... ARGS>
struct Rpc_args
{};

namespace Rpc_detail {

template <typename RET>
constexpr unsigned long result_size()
{
    if constexpr (std::is_void_v<RET>)
        return 0;
    else if constexpr (std::is_base_of_v<Native_capability, RET>)
        return sizeof(Native_capability);
    else
        return sizeof(RET);
}

} /* namespace Rpc_detail */

template <unsigned long long NUMBER_, typename RET, typename... ARGS>
struct Rpc_function
{
    using Ret_type = RET;
    using Args     = Rpc_args<ARGS...>;

    static constexpr unsigned long long NUMBER = NUMBER_;
    static constexpr bool CAP_RESULT           = std::is_base_of_v<Native_capability, RET>;

    static constexpr unsigned long CALL_CAPACITY  = 40 + (0 + ... + sizeof(ARGS));
    static constexpr unsigned long REPLY_CAPACITY = 40 + Rpc_detail::result_size<RET>();
    static constexpr unsigned long REPLY_CAPS     = CAP_RESULT ? 1 : 0;

    /* the call data of a complete call: the function number, then the arguments */
    static constexpr unsigned long CALL_SIZE = sizeof(NUMBER) + (0 + ... + sizeof(ARGS));
};

template <typename RPC_INTERFACE>
template <typename FUNC, typename... ARGS>
typename FUNC::Ret_type Capability<RPC_INTERFACE>::_call(ARGS const &...args) const
{
    using Ret = typename FUNC::Ret_type;

    static_assert(std::is_same_v<Rpc_args<std::remove_cv_t<ARGS>...>, typename FUNC::Args>,
                  "arguments of a remote call must be those of its function");

    Msgbuf<FUNC::CALL_CAPACITY> call;
    Msgbuf<FUNC::REPLY_CAPACITY> reply;

    call.insert((unsigned long long)FUNC::NUMBER);
    (call.insert(args), ...);

    Trace::log(Trace::Rpc_call{FUNC::name, call});

    /* the copy of the capability lives for the call only */
    long const result = ipc_call(Native_capability(*this), call, reply, FUNC::REPLY_CAPS);
    if (result == -1) throw Ipc_error();

    Trace::log(Trace::Rpc_returned{FUNC::name, reply});

    if constexpr (std::is_void_v<Ret>) {
        return;
    } else if constexpr (FUNC::CAP_RESULT) {
        return reply.used_caps() >= 1 ? Ret(reply.cap(0)) : Ret();
    } else {
        static_assert(__is_trivially_copyable(Ret));
        Ret value{};
        if (reply.data_size() < sizeof(Ret)) throw Ipc_error();
        reply.get(0, value); /* within the data, so within the capacity */
        return value;
    }
}

} /* namespace Tarnic */
