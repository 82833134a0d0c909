// Libraries that only the updater and the voice room need are opened when
// first used, so that a start does not pay for them (and for the dozens of
// libraries they bring) before the window shows.
#pragma once

#include <mutex>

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

}  // namespace quorin
