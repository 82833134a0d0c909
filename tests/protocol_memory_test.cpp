// Peak heap while the event reader reads the largest messages a server may
// send, whatever their shape. Its own program: it counts every allocation
// through a replaced global operator new.
#include "sanitizer.h"
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quorin/protocol.h"

namespace {

// g_in_use adds up malloc_usable_size of live blocks, so it includes the allocator's rounding and
// not only the requested sizes. g_peak is the highest value g_in_use has reached since the test
// last reset it. Both are atomic because the replaced operator new serves the whole program.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

// A zero request is raised to one byte so a distinct non-null pointer comes back. A failure throws
// bad_alloc, as operator new must. The compare_exchange_weak loop reloads `peak` whenever it
// fails, so it ends once the stored peak is at least `now`: with peak 100 and now 150, if another
// thread has stored 200, `peak` becomes 200 and the loop stops.
void* counted(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    std::size_t now = g_in_use += malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

// Subtracts the same malloc_usable_size that counted added for this block, so g_in_use returns to
// its value before the allocation. A null pointer is ignored, as delete requires.
void uncounted(void* p) noexcept {
    if (!p) return;
    g_in_use -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

// Each of the six replaced forms routes to counted or uncounted. The sized deletes drop the size
// argument and use the usable size, so they subtract exactly what was added.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

// The WebSocket session's message limit.
constexpr std::size_t kMessageBytes = 2 * 1024 * 1024;

// `head` + as many `item`s as fit (comma-separated, `separator` between
// them) + `tail`, at most kMessageBytes long.
std::string fill(const std::string& head, const std::string& item, const std::string& tail) {
    std::string text = head;
    std::size_t n = 0;
    // Reserves room for the next item, one comma and the tail, so the result never exceeds
    // kMessageBytes. The first item needs no comma, so the text can end a byte short of the limit.
    while (text.size() + item.size() + 1 + tail.size() <= kMessageBytes) {
        // `n++ > 0` puts a comma before every item except the first.
        if (n++ > 0) text.push_back(',');
        text += item;
    }
    return text + tail;
}

// Distinct reaction keys ("0", "1", ...), the shortest texts for distinct ids.
std::string many_reaction_keys(const std::string& list) {
    // Each member is `"i":` followed by the list, so i = 10 with "[]" gives the 7 bytes `"10":[]`.
    // The +3 keeps room for a comma and the closing "}}".
    std::string text = R"({"op":"history","room":1,"lines":[],"reactions":{)";
    for (std::size_t i = 0;; ++i) {
        std::string member = "\"" + std::to_string(i) + "\":" + list;
        if (text.size() + member.size() + 3 > kMessageBytes) break;
        if (i > 0) text.push_back(',');
        text += member;
    }
    return text + "}}";
}

struct Shape {
    const char* what;
    std::string text;
    bool valid;
};

std::vector<Shape> shapes() {
    // A ChatLine in its nine-position array form.
    const std::string line = R"([null,0,false,1,1,"",1,"",0])";
    // 120 nested arrays inside the "x" array of a notice object reach 122 levels, which is below
    // the nesting limit the envelope test probes.
    std::string deep = std::string(120, '[') + std::string(120, ']');
    return {
        {"bare array of 0", fill("[", "0", "]"), false},
        {"lines of 0", fill(R"({"op":"history","room":1,"lines":[)", "0", "]}"), false},
        {"lines of {}", fill(R"({"op":"history","room":1,"lines":[)", "{}", "]}"), false},
        {"lines of []", fill(R"({"op":"history","room":1,"lines":[)", "[]", "]}"), false},
        {"one good line, then 0s",
         fill(R"({"op":"history","room":1,"lines":[)" + line + ",", "0", "]}"), false},
        {"rooms of 0 in the array form", fill(R"(["channels",[)", "0", "],true]"), false},
        {"nested arrays in an unknown field", fill(R"({"op":"notice","message":"","x":[)", "[[0]]", "]}"), true},
        {"deep nesting, many times", fill(R"({"op":"notice","message":"","x":[)", deep, "]}"), true},
        {"short strings", fill(R"({"op":"notice","message":"","x":[)", "\"\"", "]}"), true},
        {"object keys", fill(R"({"op":"notice","message":"","x":{)", "\"\":0", "}}"), true},
        {"repeated unknown keys", fill(R"({"op":"notice","message":"",)", "\"k\":0", "}"), true},
        {"valid lines", fill(R"({"op":"history","room":1,"lines":[)", line, "]}"), true},
        {"valid accounts", fill(R"({"op":"presence","members":[],"accounts":[)", R"([1,""])", "]}"), true},
        {"valid members", fill(R"({"op":"presence","members":[)", R"([1,"",null,false])", "]}"), true},
        {"valid rooms", fill(R"({"op":"channels","owner":true,"rooms":[)", R"([1,"",false])", "]}"), true},
        {"reaction keys, empty lists", many_reaction_keys("[]"), true},
        {"reaction keys, one reaction", many_reaction_keys(R"([["",1,false]])"), true},
        {"reaction keys, one id spelled many ways", fill(R"({"op":"history","room":1,"lines":[],"reactions":{)",
                                                         "\"00\":[],\"+0\":[],\"-0\":[]", "}}"), true},
        {"reactions of one message", fill(R"({"op":"history","room":1,"lines":[],"reactions":{"1":[)",
                                          R"(["",1,false])", "]}}"), true},
        {"one long body", R"({"op":"line","line":[null,0,false,1,1,"",1,")" +
                              std::string(kMessageBytes - 64, 'a') + "\",0]}", true},
        {"escaped body", fill(R"({"op":"line","line":[null,0,false,1,1,"",1,")", "\\u0000", "\",0]}"), true},
    };
}

// Any message up to the limit is read within this multiple of its size.
constexpr std::size_t kPeakPerMessageByte = 20;

// g_peak is reset to the current in-use count just before parsing, so `peak` is the most extra
// heap parse_event held at any moment, including its returned Result. The message text is built
// earlier and is not counted. The size asserts keep every shape near the limit, so the ratio is
// comparable: 20 × 2,097,152 bytes gives a bound of about 41.9 MB.
TEST(ProtocolMemory, PeakStaysWithinASmallMultipleOfTheMessage) {
    if (QUORIN_UNDER_ASAN) GTEST_SKIP() << "the heap count needs the plain allocator";
    std::size_t worst = 0;
    std::string worst_shape;
    for (const Shape& shape : shapes()) {
        ASSERT_LE(shape.text.size(), kMessageBytes) << shape.what;
        ASSERT_GT(shape.text.size(), kMessageBytes - 512) << shape.what;
        std::size_t before = g_in_use.load();
        g_peak = before;
        // The Result is destroyed at the end of this statement, but its allocations have already
        // raised g_peak.
        bool ok = quorin::parse_event(shape.text).ok();
        std::size_t peak = g_peak.load() - before;
        EXPECT_EQ(ok, shape.valid) << shape.what;
        EXPECT_LE(peak, kPeakPerMessageByte * shape.text.size())
            << shape.what << ": " << peak / 1000000.0 << " MB";
        std::printf("%-40s %8.1f MB  (%.1f x)\n", shape.what, peak / 1e6,
                    double(peak) / double(shape.text.size()));
        // worst only feeds the closing summary line; it does not affect the verdict.
        if (peak > worst) {
            worst = peak;
            worst_shape = shape.what;
        }
    }
    std::printf("worst: %s, %.1f MB\n", worst_shape.c_str(), worst / 1e6);
}

}  // namespace
