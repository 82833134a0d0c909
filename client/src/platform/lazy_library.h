// Libraries that only the updater and the voice room need are opened when
// first used, so that a start does not pay for them (and for the dozens of
// libraries they bring) before the window shows.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>

#include <quorin/result.h>

namespace quorin {

class LazyLibrary {
public:
    // `soname` is the exact name to open; `set_up` runs once right after a
    // successful open (a library's own global set-up) and may fail the load.
    using SetUp = Status (*)(void* handle);
    explicit LazyLibrary(const char* soname, SetUp set_up = nullptr) : soname_(soname), set_up_(set_up) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Opens the library on the first call, from any thread; every later
    // call gives the same outcome. A failure carries the user's text.
    Status open();
    // A symbol of the opened library, nullptr when it or the library is missing.
    void* symbol(const char* name);

private:
    const char* soname_;
    SetUp set_up_;
    std::once_flag once_;
    void* handle_ = nullptr;  // written once under once_, never closed
    Error failure_;
};

// The library's function `name` typed as its header declares it (pass the
// declaration's type, e.g. decltype(curl_easy_init)).
template <class Function>
Function* find_function(LazyLibrary& library, const char* name) {
    return reinterpret_cast<Function*>(library.symbol(name));
}

// One library opened on first use, and the calls forwarded to it: the file
// forwarding a library's functions names it once, e.g.
//   constexpr char kCubeb[] = "libcubeb.so.0";
//   using Cubeb = LazyLoader<kCubeb>;
// and each function forwards with QUORIN_LAZY_CALL.
template <const char* soname, LazyLibrary::SetUp set_up = nullptr>
class LazyLoader {
public:
    static LazyLibrary& library() {
        // Never destroyed: the library's threads may outlive main.
        static auto* library = new LazyLibrary(soname, set_up);
        return *library;
    }
    static Status open() { return library().open(); }

    // The library's `function` (its header's declaration), looked up by
    // `name` on the first call; nullptr while the library is missing.
    template <auto& function>
    static auto* real(const char* name) {
        using Function = std::remove_reference_t<decltype(function)>;
        static Function* const found = find_function<Function>(library(), name);
        return found;
    }

    // Calls the real `function`, or gives `missing` without the library (a
    // function returning nothing then does nothing).
    template <auto& function, class Missing, class... Args>
    static auto call(const char* name, Missing missing, Args... args) {
        auto* found = real<function>(name);
        using Returned = decltype(found(args...));
        if constexpr (std::is_void_v<Returned>) {
            if (found) found(args...);
        } else {
            return found ? found(args...) : static_cast<Returned>(missing);
        }
    }

    // What a text function of the library gives while it is missing: why.
    static const char* failure_text() {
        static const std::string* const text = new std::string(open().error().text);
        return text->c_str();
    }
};

// Nothing stands in for a missing function returning nothing.
struct NoValue {};

}  // namespace quorin

// Forwards the exported `function` of `Loader`'s library, called with the
// arguments that follow, or gives `missing` while the library is missing.
#define QUORIN_LAZY_CALL(Loader, function, missing, ...) \
    Loader::call<function>(#function, missing __VA_OPT__(, ) __VA_ARGS__)
