// The chat window's modals (the message dialog, the quoted message, the
// logout confirmation) share the screen one at a time.
#pragma once

namespace quorin {

// Opens the modal `id` (an id of the current window) unless another modal
// holds the screen, and says whether `id` is open now. Call it every frame
// in which the modal's state wants it shown, before BeginPopupModal. The
// modal on screen keeps it; one that wants to open meanwhile (a late quoted
// message under an open dialog) waits, its state kept, until the screen is
// free. Reopening regardless would close the other modal, which would
// reopen itself and close this one, every frame, and nothing would respond.
bool open_modal_when_free(const char* id);

}  // namespace quorin
