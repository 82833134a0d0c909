// Cost of checking a server address, against hashing the same text once
// (the store names its file by such a hash). Read the ratios, not the times.
#include <benchmark/benchmark.h>

#include <quorin/text.h>
#include <quorin/url.h>

#include "ui/server_address.h"

namespace {

const char* const kAddresses[] = {
    "wss://chat.example.com:8788",
    "wss://пример.рф:8788/ws",
    "ws://[0:0:0:0:0:0:0:1]:9000",
};

void BM_ReferenceSha256(benchmark::State& state) {
    const char* address = kAddresses[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(quorin::sha256_hex(address));
}
BENCHMARK(BM_ReferenceSha256)->DenseRange(0, 2);

void BM_ValidateServerAddress(benchmark::State& state) {
    const char* address = kAddresses[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(quorin::validate_server_address(address, "").ok());
}
BENCHMARK(BM_ValidateServerAddress)->DenseRange(0, 2);

void BM_IsLocalWsAddress(benchmark::State& state) {
    quorin::ServerSettings settings{kAddresses[state.range(0)], ""};
    for (auto _ : state) benchmark::DoNotOptimize(quorin::is_local_ws_address(settings));
}
BENCHMARK(BM_IsLocalWsAddress)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
