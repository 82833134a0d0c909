#include "net/repaint.h"

#include "platform/window.h"

namespace quorin {

RepaintRequest repaint_request(const RepaintHandle& handle) {
    return [handle] { handle.request(); };
}

}  // namespace quorin
