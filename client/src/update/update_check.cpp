#include "update/update_check.h"

namespace quorin {

// The feed check is not built yet: nothing runs and no event comes.
void spawn_update_check(UpdateSender, Repainter) {}

}  // namespace quorin
