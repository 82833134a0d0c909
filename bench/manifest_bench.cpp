// Cost of verifying a release manifest against its floor: one bare RSA-3072
// verification with a key parsed beforehand. Read the ratios, not the times.
#include <benchmark/benchmark.h>

#if __has_include("release_fixture.h")
#include "quorin/manifest.h"
#include "quorin/text.h"
#include "release_fixture.h"

namespace {

const quorin::Bytes& reference_signature() {
    static const auto* sig = new quorin::Bytes(
        quorin::test::test_keys().release1.sign(quorin::test::signed_text_of({})).value());
    return *sig;
}

void BM_ReferenceRsaVerify(benchmark::State& state) {
    auto key = quorin::rsa_key_from_json(quorin::built_in_release_keys().release_keys[0]).value();
    std::string text = quorin::test::signed_text_of({});
    for (auto _ : state) benchmark::DoNotOptimize(key.verify(text, reference_signature()));
}
BENCHMARK(BM_ReferenceRsaVerify);

void BM_VerifyPlainManifest(benchmark::State& state) {
    std::string text = quorin::test::signed_manifest();
    // Signed with the first key: the cheap path. Pass the keys reversed to pay for both.
    auto keys = quorin::built_in_release_keys().release_keys;
    std::vector<std::string_view> order(keys.begin(), keys.end());
    if (state.range(0) == 1) std::swap(order[0], order[1]);
    for (auto _ : state) benchmark::DoNotOptimize(quorin::verify_release_manifest(text, order).ok());
}
BENCHMARK(BM_VerifyPlainManifest)->Arg(0)->Arg(1);

void BM_VerifyChainManifest(benchmark::State& state) {
    namespace signing = quorin::signing;
    const auto& k = quorin::test::test_keys();
    quorin::test::ManifestFields f;
    std::string text = quorin::test::manifest_text(
        f, signing::chain_signature(signing::endorse_release_key(k.root, k.other).value(), k.other,
                                    quorin::test::signed_text_of(f))
               .value());
    for (auto _ : state)
        benchmark::DoNotOptimize(quorin::verify_release_manifest(text, quorin::built_in_release_keys().release_keys).ok());
}
BENCHMARK(BM_VerifyChainManifest);

// The largest text a feed may send, rejected for its signature.
void BM_RejectLargestManifest(benchmark::State& state) {
    std::string text = quorin::test::signed_manifest();
    while (text.size() + 81 <= quorin::kMaxManifestBytes) text += "# " + std::string(77, 'x') + "\r\n";
    text.replace(text.find("Size=1048576"), 12, "Size=1048577");
    for (auto _ : state)
        benchmark::DoNotOptimize(quorin::verify_release_manifest(text, quorin::built_in_release_keys().release_keys).ok());
}
BENCHMARK(BM_RejectLargestManifest);

}  // namespace
#endif

BENCHMARK_MAIN();
