// SPDX-License-Identifier: Apache-2.0
/*
 * The capture plug-in's top-level file system.
 *
 * Mounted by a node <capture label="L" name="NAME"/>, it shows a directory
 * holding the capture file NAME (default "capture") and an empty directory
 * "." followed by NAME. It is two things at once: a Local_factory, which
 * reads `label` and `name` and owns the capture data file system, and a
 * Dir_file_system built from a small compound configuration that the
 * plug-in writes for itself:
 *
 *   <compound> <data name="NAME"/> <dir name=".NAME"/> </compound>
 *
 * for whose `data` node the factory part hands out the data file system.
 * The factory part is complete before the composition is built and is
 * destroyed after it. A host receives the Vfs::Dir_file_system part and
 * destroys the whole object through it (Tarnic::destroy finds the start of
 * the allocation). No locks: the host drives one operation at a time.
 */
#pragma once

#include "platform/xml_generator.h"
#include "plugin/data_file_system.h"
#include "util/string.h"
#include "vfs/dir_file_system.h"

namespace Lumetra {
class Local_factory;
class File_system;
struct File_system_test_peer; /* the tests' way to the private members */
} /* namespace Lumetra */

class Lumetra::Local_factory : public Vfs::File_system_factory
{
public:
    using Label = Tarnic::String<64>;
    using Name  = Tarnic::String<64>;

protected:
    Label const _label;        /* label of the capture session, default "" */
    Name const _name;          /* name of the capture file, default "capture" */
    Tarnic::Env &_env;         /* refers to the component's environment */
    Data_file_system _data_fs; /* owned: lives as long as the factory */

public:
    /* reads `label` and `name` from the node; requests no session */
    Local_factory(Vfs::Env &env, Tarnic::Xml_node const &config);

    ~Local_factory() override;

    /*
     * The data file system for a node of exactly the type "data", the same
     * object every time; null for every other node. Creates nothing.
     */
    Vfs::File_system *create(Vfs::Env &env, Tarnic::Xml_node const &node) override;
};

class Lumetra::File_system : public Local_factory, public Vfs::Dir_file_system
{
private:
    /* the compound configuration of a plug-in node, and the node parsed from it */
    struct Compound
    {
        Tarnic::String<200> const text;
        Tarnic::Xml_node const node; /* refers to `text` */

        /* \throw Buffer_exceeded, Tarnic::Xml_attribute::Invalid_syntax */
        explicit Compound(Tarnic::Xml_node const &config);

        Compound(Compound const &)            = delete;
        Compound &operator=(Compound const &) = delete;
    };

    friend struct File_system_test_peer;

    /*
     * The compound configuration for a capture file named `name`.
     *
     * \throw Tarnic::Xml_generator::Buffer_exceeded  the text does not fit
     *        into 200 bytes with its terminating NUL
     */
    static Tarnic::String<200> _config(Tarnic::String<64> const &name);

public:
    /*
     * \throw Tarnic::Xml_generator::Buffer_exceeded, Tarnic::Xml_attribute::Invalid_syntax
     *        and the exceptions of the composition's constructor; the data
     *        file system is destroyed again before the exception leaves
     */
    File_system(Vfs::Env &env, Tarnic::Xml_node const &config);

    ~File_system() override;

    char const *type() override { return "capture"; }
};
