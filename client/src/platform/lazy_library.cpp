/*
 * Opens a library at most once and looks up its symbols: open() stores either the handle or the
 * failure under once_, and symbol() opens it first, so a lookup on a missing library gives
 * nullptr.
 */
#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <string>

namespace quorin {

Status LazyLibrary::open() {
    std::call_once(once_, [this] {
        // Never closed: detached threads may still call into it while the
        // process ends.
        void* handle = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            failure_ = Error{std::string("Не удалось загрузить библиотеку ") + soname_ + (why ? std::string(": ") + why : "")};
            return;
        }
        if (set_up_) {
            if (Status ready = set_up_(handle); !ready) {
                failure_ = ready.error();
                return;
            }
        }
        handle_ = handle;
    });
    // A failed set_up_ also leaves handle_ null, so its stored failure is what every later call
    // returns.
    if (!handle_) return failure_;
    return {};
}

void* LazyLibrary::symbol(const char* name) {
    if (!open()) return nullptr;
    return ::dlsym(handle_, name);
}

}  // namespace quorin
