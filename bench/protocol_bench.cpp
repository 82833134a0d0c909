// Reading events and writing commands, against Boost.JSON's own DOM parse
// of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "quorin/protocol.h"

namespace {

// A history event for room 12 with 100 lines whose bodies hold escaped quotes and a newline;
// reply_to on every fifth line, revision on every ninth, and two reactions on every other line,
// keyed by the line id as a string.
std::string history_message() {
    std::string text = R"({"op":"history","room":12,"lines":[)";
    for (int i = 0; i < 100; ++i) {
        // A comma goes before every entry but the first.
        if (i) text += ',';
        text += R"({"id":)" + std::to_string(100000 + i) +
                R"(,"room":12,"name":"Лисица )" + std::to_string(i % 7) +
                R"(","user":)" + std::to_string(40 + i % 7) +
                R"(,"body":"Сообщение номер )" + std::to_string(i) +
                R"( \"в кавычках\" с переводом\nстроки и немного текста для длины","time":)" +
                std::to_string(1700000000 + i * 13) +
                (i % 5 == 0 ? R"(,"reply_to":)" + std::to_string(99990 + i) : std::string()) +
                (i % 9 == 0 ? R"(,"revision":2)" : std::string()) + "}";
    }
    text += R"(],"reactions":{)";
    for (int i = 0; i < 100; i += 2) {
        if (i) text += ',';
        text += "\"" + std::to_string(100000 + i) +
                R"(":[{"emoji":"👍","count":3,"mine":true},{"emoji":"🔥","count":1,"mine":false}])";
    }
    text += "}}";
    return text;
}

// Both messages are built once before the benchmarks start, so the loops time only parsing.
const std::string kHistory = history_message();
const std::string kLine =
    R"({"op":"line","line":{"id":123456,"room":12,"name":"Лисица","user":42,"body":"Привет всем!","time":1700000000}})";

// A rejected message marks the run as skipped; bytes processed is iterations × message size, which
// gives throughput.
void parse_event_bench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto event = quorin::parse_event(text);
        if (!event.ok()) state.SkipWithError("rejected");
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The reference: a full Boost.JSON DOM of the same bytes, with nothing read from it.
void boost_parse_bench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both parsers in alternation inside one loop, so load drift on a shared
// machine hits them alike: `speed_ratio` is boost time / our time.
void ratio_bench(benchmark::State& state, const std::string& text) {
    using Clock = std::chrono::steady_clock;
    // The two parsers' times are summed separately across all iterations.
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto event = quorin::parse_event(text);
        benchmark::DoNotOptimize(event);
        auto t1 = Clock::now();
        auto value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
        auto t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    // Above 1 means parse_event is faster: 300 ns for Boost against 200 ns for ours gives 1.5.
    state.counters["speed_ratio"] =
        static_cast<double>(theirs.count()) / static_cast<double>(ours.count());
}

void BM_RatioHistory(benchmark::State& s) { ratio_bench(s, kHistory); }
void BM_RatioLine(benchmark::State& s) { ratio_bench(s, kLine); }

void BM_ParseEventHistory(benchmark::State& s) { parse_event_bench(s, kHistory); }
void BM_BoostParseHistory(benchmark::State& s) { boost_parse_bench(s, kHistory); }
void BM_ParseEventLine(benchmark::State& s) { parse_event_bench(s, kLine); }
void BM_BoostParseLine(benchmark::State& s) { boost_parse_bench(s, kLine); }

// Items processed counts commands encoded, one per iteration.
void BM_EncodePost(benchmark::State& state) {
    quorin::Command post = quorin::commands::Post{
        12, "3f2a9c0d-5e7b-4c1a-9f00-1234567890ab", "Привет всем! Как дела?", -5};
    for (auto _ : state) {
        std::string text = quorin::encode_command(post);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

// Runs follow this order, so the alternating ratio benchmarks come last.
BENCHMARK(BM_ParseEventHistory);
BENCHMARK(BM_BoostParseHistory);
BENCHMARK(BM_ParseEventLine);
BENCHMARK(BM_BoostParseLine);
BENCHMARK(BM_EncodePost);
BENCHMARK(BM_RatioHistory);
BENCHMARK(BM_RatioLine);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Records nanoseconds per iteration for each benchmark name and any speed_ratio counter, then
    // hands the runs on unchanged to the console output.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark.
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            // Skipped, so that the division below never divides by zero.
            if (run.iterations <= 0) continue;
            if (auto c = run.counters.find("speed_ratio"); c != run.counters.end()) {
                if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median") {
                    ratio_[name] = c->second.value;
                }
            }
            // Real time in seconds over iterations: 0.5 s for a million iterations gives 500 ns.
            double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median") continue;
                ns_[name] = ns;
                // Once a median has been seen for a name, later plain runs no longer overwrite it.
                from_median_[name] = true;
            } else if (!from_median_[name]) {
                ns_[name] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints after all runs; a benchmark left out by a filter simply drops its line.
    void print_summary() const {
        auto ratio = [&](const char* ours, const char* theirs) {
            auto a = ns_.find(ours);
            auto b = ns_.find(theirs);
            if (a == ns_.end() || b == ns_.end()) return;
            // Boost's time over ours, so 1.5 means parse_event needs two thirds of the time.
            std::printf("%s: %.2f of boost::json::parse speed\n", ours, b->second / a->second);
        };
        ratio("BM_ParseEventHistory", "BM_BoostParseHistory");
        ratio("BM_ParseEventLine", "BM_BoostParseLine");
        if (auto p = ns_.find("BM_EncodePost"); p != ns_.end()) {
            // 1e3 over nanoseconds gives millions per second: 250 ns prints 4.00.
            std::printf("BM_EncodePost: %.2f million commands/s\n", 1e3 / p->second);
        }
        for (const auto& [name, value] : ratio_) {
            std::printf("%s: %.2f of boost::json::parse speed, measured in alternation\n",
                        name.c_str(), value);
        }
        std::printf("history message: %zu bytes, line message: %zu bytes\n", kHistory.size(),
                    kLine.size());
    }

private:
    std::map<std::string, double> ns_;
    std::map<std::string, bool> from_median_;
    std::map<std::string, double> ratio_;
};

}  // namespace

// A custom main instead of BENCHMARK_MAIN, so the summary can follow the runs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
