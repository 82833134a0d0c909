// How the session asks the window to repaint: a callable any thread may use.
#pragma once

#include <functional>

namespace quorin {

class Repainter;

using RepaintRequest = std::function<void()>;

// A request bound to the window's repaint handle (kept alive by the copy).
RepaintRequest repaint_request(const Repainter& handle);

}  // namespace quorin
