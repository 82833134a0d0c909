// Keys pressed and released between two frames. The toolkit queues every
// key and character event and lets a frame see a key go down and up only
// one after the other (its input trickling), so a tap that begins and ends
// while a slow frame is drawn is still seen down in the next frame; the
// frames that show the rest of the queue must be asked for.
#pragma once

struct ImGuiContext;

namespace quorin {

// After a frame: the toolkit still holds input events for a later frame
// (the release of a key tapped or a button clicked between two frames), so
// the frames owed to fresh input are due: one that sees them, one that
// shows what they did.
bool input_events_waiting(const ImGuiContext& context);

}  // namespace quorin
