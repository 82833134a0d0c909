// The player of one embedded animated fox picture. Decoding and painting
// frames is later work; start-up only makes the three players.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace quorin {

enum class FoxPicture {
    Large,  // 512 x 512: beside the login form and on the update screens
    Small,  // 162 x 312: the moving fox and the installer fox
};

struct FoxAnimation {
    std::span<const unsigned char> data;  // the embedded GIF, kept to loop
    std::chrono::steady_clock::time_point next_frame_at{};
    std::string texture_name;
    bool cut_out = false;  // cut to the fox's square with a transparent background
};

inline constexpr const char* kMovingFoxTexture = "Quorin · moving fox";
inline constexpr const char* kInstallerFoxTexture = "Quorin · installer fox";
inline constexpr const char* kLargeFoxTexture = "Quorin · large fox";

// A player for one picture, its clock starting at `now`.
FoxAnimation make_fox_animation(FoxPicture picture, bool cut_out, std::string texture_name,
                                std::chrono::steady_clock::time_point now);

}  // namespace quorin
