// SPDX-License-Identifier: Apache-2.0
#include "platform/ipc.h"

// Checks the message layout at compile time and passes a call to the capability's object,
// returning -1 for an invalid capability.
static_assert(Tarnic::Msgbuf_base::layout_ok(), "message record layout");
static_assert(sizeof(Tarnic::Msgbuf<40>) == Tarnic::Msgbuf_base::DATA_OFFSET + 40);

long Tarnic::ipc_call(Native_capability cap, Msgbuf_base &call, Msgbuf_base &reply,
                      unsigned long reply_caps)
{
    if (!cap.valid()) return -1;
    return cap.object()->call(call, reply, reply_caps);
}
