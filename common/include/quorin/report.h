// The record of one stage of an update attempt. It travels inside the
// "update_report" command and is the whole content of "update-attempt.json".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quorin/json.h>
#include <quorin/result.h>

namespace quorin {

// Written by name: "windows", "android".
enum class UpdatePlatform { Windows, Android };

// Written by name: "started", "retrying", "verified", "failed",
// "installing", "installed", "install_failed", "cancelled".
enum class UpdateStage {
    Started,
    Retrying,
    Verified,
    Failed,
    Installing,
    Installed,
    InstallFailed,
    Cancelled,
};

struct Report {
    UpdatePlatform platform = UpdatePlatform::Windows;
    UpdateStage stage = UpdateStage::Started;
    std::string from;
    std::string to;
    std::uint64_t bytes = 0;
    std::string detail;
    std::string saved_name;

    bool operator==(const Report&) const = default;
};

std::string_view update_platform_name(UpdatePlatform platform);
std::string_view update_stage_name(UpdateStage stage);

// Appends the compact object, all seven keys in declaration order.
void serialize_report(const Report& report, std::string& out);

// Reads one parsed value: the object form (keys in any order, unknown keys
// skipped, `bytes`, `detail` and `saved_name` defaulted) or the array form
// of 4 to 7 elements.
Result<Report> deserialize_report(const JsonValue& value);

// Reads the whole content of "update-attempt.json" as exactly one Report.
Result<Report> parse_report(std::string_view bytes);

}  // namespace quorin
