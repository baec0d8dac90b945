// SPDX-License-Identifier: Apache-2.0
/*
 * XML reader on a realistic VFS configuration: attribute lookup, indexed
 * sub-node access and the sub-node walk. Every query scans the text again,
 * so these numbers are the cost of one query on a configuration of this size.
 */

#include "xml/xml_node.h"

#include <benchmark/benchmark.h>

#include <string>

using Tarnic::String;
using Tarnic::Xml_node;

namespace {

// The benchmarks address the result by position: below config, vfs is sub-node 0 and libc is
// sub-node 1, so reordering the text changes what they measure. Text length grows linearly with
// dirs.
std::string configuration(unsigned dirs)
{
    std::string text = "<config verbose=\"no\" ld_verbose=\"no\">\n"
                       "  <!-- mounted by the host at start-up -->\n"
                       "  <vfs>\n";
    for (unsigned i = 0; i < dirs; i++) {
        std::string const n = std::to_string(i);
        // Each dir holds five direct children, exactly one of them a capture; for i = 3 the names
        // are dir3, screen3, fb3 and log3.
        text += "    <dir name=\"dir" + n +
                "\">\n"
                "      <capture label=\"screen" +
                n + "\" name=\"fb" + n +
                "\"/>\n"
                "      <null/> <zero/> <log name=\"log\" label=\"log" +
                n +
                "\"/>\n"
                "      <dir name=\"sub\"><ram/></dir>\n"
                "    </dir>\n";
    }
    text +=
        "  </vfs>\n"
        "  <libc stdin=\"/dev/null\" stdout=\"/dev/log\" stderr=\"/dev/log\" rtc=\"/dev/rtc\"/>\n"
        "</config>\n";
    return text;
}

void attribute_lookup(benchmark::State &state)
{
    std::string const text = configuration(8);
    // Finding libc behind the eight dirs happens once, before the timed loop, so only the
    // attribute query counts.
    Xml_node const libc    = Xml_node(text.data(), text.size()).sub_node(1);

    for (auto _ : state) {
        /* the last attribute: the lookup passes over all the others */
        String<64> value = libc.attribute_value("rtc", String<64>());
        // Without this the compiler could drop the unused value and the lookup with it.
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(attribute_lookup);

void sub_node_by_index(benchmark::State &state)
{
    std::string const text = configuration(unsigned(state.range(0)));
    Xml_node const vfs     = Xml_node(text.data(), text.size()).sub_node(0);
    // Needs at least one dir, or the subtraction would wrap; the registered range starts at 1.
    // With 64 dirs this is 63, the index with the most siblings before it.
    unsigned const last    = unsigned(vfs.sub_node_count() - 1);

    for (auto _ : state) {
        Xml_node node = vfs.sub_node(last);
        benchmark::DoNotOptimize(node);
    }
    state.SetComplexityN(state.range(0));
}
// Runs with 1, 4, 16 and 64 dirs and fits the times to a growth curve over that count.
BENCHMARK(sub_node_by_index)->RangeMultiplier(4)->Range(1, 64)->Complexity();

void sub_node_walk(benchmark::State &state)
{
    std::string const text = configuration(unsigned(state.range(0)));
    Xml_node const vfs     = Xml_node(text.data(), text.size()).sub_node(0);

    for (auto _ : state) {
        unsigned captures = 0;
        vfs.visit_sub_nodes([&](Xml_node const &dir) {
            // Goes one level down only: with 4 dirs it sees 20 nodes and counts 4 captures, while
            // the ram inside each sub stays unvisited.
            dir.visit_sub_nodes([&](Xml_node const &node) {
                if (node.type_is("capture")) captures++;
            });
        });
        benchmark::DoNotOptimize(captures);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(sub_node_walk)->RangeMultiplier(4)->Range(1, 64)->Complexity();

void parse_top_level(benchmark::State &state)
{
    std::string const text = configuration(8);
    for (auto _ : state) {
        // Here constructing the node is itself the timed work; the other benchmarks do it before
        // their loops.
        Xml_node node(text.data(), text.size());
        benchmark::DoNotOptimize(node);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(parse_top_level);

} /* namespace */

BENCHMARK_MAIN();
