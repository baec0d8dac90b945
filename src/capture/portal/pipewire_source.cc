// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/pipewire_source.h"

#include "capture/portal/outside_text.h"

namespace Capture::Service {

namespace {

// Checks the node name once at construction, then hands it to a new Pipewire_stream for each cast.
char const *const prefix = "pipewire source: ";

} /* anonymous namespace */

Pipewire_source::Pipewire_source(std::string node) : _node(std::move(node))
{
    if (_node.empty()) throw Source_error(std::string(prefix) + "no node given (pipewire:NODE)");
    // A name that escaping or the MAX_OUTSIDE_TEXT cut would change is refused, so description()
    // and _describe() can show _node as it stands.
    if (outside_text(_node) != _node)
        throw Source_error(std::string(prefix) + "a node is named by its id or its node.name");
}

std::unique_ptr<Cast> Pipewire_source::_start_cast(Ram_budget *budget)
{
    auto cast    = std::make_unique<Cast>();
    // -1 means no descriptor was passed in, so the stream opens its own PipeWire connection.
    cast->stream = std::make_unique<Pipewire_stream>(-1, _node, prefix, budget);
    return cast;
}

std::string Pipewire_source::description() const { return "pipewire node " + _node; }

void Pipewire_source::_describe(Cast const &, Output_description &output) const
{
    output.more = "node=" + _node;
}

} /* namespace Capture::Service */
