/*
 * Builds a repaint request that calls request() on its own captured copy of the handle.
 */
#include "net/repaint.h"

#include "platform/window.h"

namespace quorin {

RepaintRequest repaint_request(const Repainter& handle) {
    return [handle] { handle.request(); };
}

}  // namespace quorin
