// SPDX-License-Identifier: Apache-2.0
/*
 * The capture plug-in's top-level file system and its compound configuration.
 */
#include "plugin/file_system.h"

using Tarnic::String;
using Tarnic::Xml_generator;
using Tarnic::Xml_node;

/* Local_factory */

Lumetra::Local_factory::Local_factory(Vfs::Env &env, Xml_node const &config)
    : _label(config.attribute_value("label", Label(""))),
      _name(config.attribute_value("name", Name("capture"))),
      _env(env.env()),
      _data_fs(_env, _label, _name)
{}

Lumetra::Local_factory::~Local_factory() {}

Vfs::File_system *Lumetra::Local_factory::create(Vfs::Env &, Xml_node const &node)
{
    return node.type_is("data") ? &_data_fs : nullptr;
}

/* File_system */

/*
 * The text is generated into a 200-byte buffer on the stack. Each attribute
 * is inserted behind the ones already written, in front of whatever the node
 * writer placed after them (the closing of the tag). The final line feed and
 * the NUL are appended only while one more byte fits.
 */
String<200> Lumetra::File_system::_config(String<64> const &name)
{
    char buf[200]{};

    Xml_generator xml(buf, sizeof(buf));

    /* each node() is the node writer, Xml_generator::Node, with the lambda as its function */
    xml.node("compound", [&] {
        xml.node("data", [&] { xml.attribute("name", name.text()); });
        xml.node("dir", [&] {
            String<64> const hidden(".", name);
            xml.attribute("name", hidden.text());
        });
    });

    xml.append('\n');
    xml.append('\0');

    return String<200>(static_cast<char const *>(buf));
}

Lumetra::File_system::Compound::Compound(Xml_node const &config)
    : text(_config(config.attribute_value("name", String<64>("capture")))),
      node(text.text(), ~0UL)
{}

Lumetra::File_system::File_system(Vfs::Env &env, Xml_node const &config)
    : Local_factory(env, config),
      /* the compound node is needed only while the composition is built */
      Vfs::Dir_file_system(env, Compound(config).node, *this)
{}

Lumetra::File_system::~File_system() {}
