// SPDX-License-Identifier: Apache-2.0
/*
 * Exceptions that cross component boundaries.
 *
 * They live in the shared platform library with default visibility, so a host
 * can catch what a plug-in throws. All are data-less.
 */
#pragma once

#define TARNIC_EXPORT __attribute__((visibility("default")))

namespace Tarnic {

struct TARNIC_EXPORT Exception
{
    virtual ~Exception();
};

struct TARNIC_EXPORT Out_of_ram : Exception
{
    ~Out_of_ram() override;
};
struct TARNIC_EXPORT Out_of_caps : Exception
{
    ~Out_of_caps() override;
};
struct TARNIC_EXPORT Denied : Exception
{
    ~Denied() override;
};
struct TARNIC_EXPORT Ipc_error : Exception
{
    ~Ipc_error() override;
};

/* attaching a dataspace failed: known as Attached_dataspace::Region_conflict and
 * ::Invalid_dataspace */
struct TARNIC_EXPORT Region_conflict : Exception
{
    ~Region_conflict() override;
};
struct TARNIC_EXPORT Invalid_dataspace : Exception
{
    ~Invalid_dataspace() override;
};

/* base of all interfaces: polymorphic, never copied through the base */
struct Interface
{
    virtual ~Interface() = default;
};

/* base of classes that must not be copied */
class Noncopyable
{
public:
    Noncopyable(Noncopyable const &)            = delete;
    Noncopyable &operator=(Noncopyable const &) = delete;

protected:
    Noncopyable()  = default;
    ~Noncopyable() = default;
};

} /* namespace Tarnic */
