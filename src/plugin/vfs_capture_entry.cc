// SPDX-License-Identifier: Apache-2.0
/*
 * Entry of libvfs_capture.so, the library's only exported symbol.
 *
 * The host calls vfs_file_system_factory() once it has loaded the library
 * and asks the returned factory to create a file system for every node of
 * its configuration that mounts the plug-in. The factory is one static
 * object without state; its initialisation on the first call is safe
 * against concurrent first calls, and it lives until the library is
 * unloaded.
 */
#include "plugin/file_system.h"

extern "C" __attribute__((visibility("default"))) Vfs::File_system_factory *
vfs_file_system_factory()
{
    struct Factory : Vfs::File_system_factory
    {
        /*
         * A new Lumetra::File_system from the environment's allocator, as
         * its composition part. If the constructor throws, the language
         * gives the memory back to that allocator before the exception
         * reaches the host.
         */
        Vfs::File_system *create(Vfs::Env &env, Tarnic::Xml_node const &config) override
        {
            Lumetra::File_system *fs = new (env.alloc()) Lumetra::File_system(env, config);
            return static_cast<Vfs::Dir_file_system *>(fs);
        }
    };

    static Factory factory;
    return &factory;
}
