// SPDX-License-Identifier: Apache-2.0
/*
 * Fixture of the plug-in suites: a Vfs::Env over the recording environment
 * and an allocator that counts, plus readers of what a file system shows.
 */
#pragma once

#include "support/failing_allocator.h"
#include "support/recording_env.h"
#include "vfs/file_system.h"

#include <string>
#include <vector>

namespace Test {

struct Env : Vfs::Env
{
    ::Test::Recording_env recording{};
    ::Test::Failing_allocator heap{};

    Tarnic::Env &env() override { return recording; }
    Tarnic::Allocator &alloc() override { return heap; }

    /*
     * Let the next capture session set up its buffer: `buffer` answers ok,
     * `dataspace` hands out memory of one frame.
     */
    void serve_one_session();
};

struct Entry
{
    unsigned type; /* entry type: node type + 1 */
    std::string rwx;
    std::string name;

    bool operator==(Entry const &) const = default;
};

/* the entries of a directory, sorted by name; empty when it cannot be opened */
std::vector<Entry> listing(Vfs::File_system &fs, char const *path, Tarnic::Allocator &alloc);

/* "file NAME" / "dir NAME" entries, for readable failure messages */
std::string shown(std::vector<Entry> const &entries);

} /* namespace Test */
