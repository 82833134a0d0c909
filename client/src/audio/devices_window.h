// The voice devices window with its microphone and speaker tests; filled by
// the devices window work. Releasing the value stops both tests.
#pragma once

namespace quorin {

struct DevicesWindow {};

}  // namespace quorin
