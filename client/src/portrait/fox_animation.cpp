#include "portrait/fox_animation.h"

namespace quorin {

// The pictures are embedded by the fox-pictures work; until then the player
// holds no bytes and shows nothing.
FoxAnimation make_fox_animation(FoxPicture, bool cut_out, std::string texture_name,
                                std::chrono::steady_clock::time_point now) {
    FoxAnimation animation;
    animation.next_frame_at = now;
    animation.texture_name = std::move(texture_name);
    animation.cut_out = cut_out;
    return animation;
}

}  // namespace quorin
