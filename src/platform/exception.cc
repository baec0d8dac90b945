// SPDX-License-Identifier: Apache-2.0
/*
 * Out-of-line destructors anchor the exceptions' type information in the
 * platform library, so every component sees the same type.
 */
#include "platform/exception.h"

Tarnic::Exception::~Exception()                 = default;
Tarnic::Out_of_ram::~Out_of_ram()               = default;
Tarnic::Out_of_caps::~Out_of_caps()             = default;
Tarnic::Denied::~Denied()                       = default;
Tarnic::Ipc_error::~Ipc_error()                 = default;
Tarnic::Region_conflict::~Region_conflict()     = default;
Tarnic::Invalid_dataspace::~Invalid_dataspace() = default;
