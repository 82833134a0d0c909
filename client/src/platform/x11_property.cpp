/*
 * Wraps two Xlib calls: interning an atom by name and reading a window's single 32-bit cardinal
 * property.
 */
#include "platform/x11_property.h"

#include <string>

namespace quorin {

Atom intern_atom(Display* display, std::string_view name) {
    // XInternAtom needs a NUL-terminated string, which a string_view need not be.
    std::string text(name);
    return XInternAtom(display, text.c_str(), False);
}

std::optional<unsigned long> get_cardinal(Display* display, Window window, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for one 32-bit item (length 1) of any type, without deleting the property.
    if (XGetWindowProperty(display, window, name, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> value;
    if (type != None && format == 32 && count == 1 && data)
        value = static_cast<unsigned long>(*reinterpret_cast<long*>(data));
    else if (type != None)
        value = 0;
    if (data) XFree(data);
    return value;
}

}  // namespace quorin
