// SPDX-License-Identifier: Apache-2.0
/*
 * What a reader of the capture file pays: one read is one capture_at round
 * trip to the capture service plus one copy of the 1228800-byte frame out of
 * the shared buffer. Measured against the embedded service (test card) and,
 * for comparison, the copy alone and the render alone.
 *
 *   build/bin/plugin_read_bench [--benchmark_filter=...]
 */
#include "capture/card/test_card.h"
#include "capture/embedded.h"
#include "host/host_env.h"
#include "plugin/data_file_system.h"
#include "util/memcpy_cpu.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr unsigned long FRAME = 640 * 480 * 4;

struct Reader
{
    Capture::Service::Embedded_service service{};
    Host::Host_env env{service, {256ULL << 20, 1000}};
    Tarnic::Heap heap{};
    Tarnic::String<64> label{"bench"};
    Tarnic::String<64> name{"capture"};
    Lumetra::Data_file_system fs{env, label, name};
    Vfs::Vfs_handle *handle = nullptr;

    Reader()
    {
        if (fs.open("/capture", 0, &handle, heap) != Vfs::Open_result::OK) throw 1;
    }

    ~Reader() { fs.close(handle); }

    /* one read; a read that fails or comes short ends the benchmark with an error */
    bool read(benchmark::State &state, char *dst, unsigned long size)
    {
        unsigned long n          = 0;
        Vfs::Read_result const r = fs.complete_read(handle, Tarnic::Byte_range_ptr(dst, size), n);
        if (r == Vfs::Read_result::READ_OK && n == size) return true;
        state.SkipWithError("the capture file's read failed or came short");
        return false;
    }
};

void read_frame(benchmark::State &state)
{
    Reader reader;
    std::vector<char> dst(FRAME);
    for (auto _ : state) {
        if (!reader.read(state, dst.data(), dst.size())) break;
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((long)(state.iterations() * FRAME));
    state.SetItemsProcessed(state.iterations());
}

/* a small read still captures a whole frame: this is the round trip and render */
void read_100_bytes(benchmark::State &state)
{
    Reader reader;
    char dst[100];
    for (auto _ : state) {
        if (!reader.read(state, dst, sizeof(dst))) break;
        benchmark::DoNotOptimize(dst);
    }
    state.SetItemsProcessed(state.iterations());
}

void render_test_card(benchmark::State &state)
{
    std::vector<uint32_t> dst(640 * 480);
    uint64_t frame = 0;
    for (auto _ : state) {
        Capture::Service::Test_card::render(frame++, {0, 0}, 640, 480, dst.data());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((long)(state.iterations() * FRAME));
}

void copy_memcpy_cpu(benchmark::State &state)
{
    std::vector<char> src(FRAME, 1), dst(FRAME);
    for (auto _ : state) {
        Tarnic::memcpy(dst.data(), src.data(), FRAME);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((long)(state.iterations() * FRAME));
}

void copy_libc_memcpy(benchmark::State &state)
{
    std::vector<char> src(FRAME, 1), dst(FRAME);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), FRAME);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((long)(state.iterations() * FRAME));
}

} /* anonymous namespace */

BENCHMARK(read_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(read_100_bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(render_test_card)->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_memcpy_cpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_libc_memcpy)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
