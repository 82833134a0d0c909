/*
 * Converts update reports between the Report struct and JSON. serialize_report writes one object
 * with seven keys in a fixed order. deserialize_report accepts either that object form or a
 * positional array of four to seven items in the same order, and parse_report runs parse_json in
 * front of it. Platform and stage travel as names whose index in the name tables is the enum's
 * numeric value, so the tables and the enums must stay in the same order. Every reading failure
 * gives the same unreadable-report error.
 */
#include "quorin/report.h"

#include <array>
#include <optional>

namespace quorin {

namespace {

// A name's position equals its enum value: update_platform_name indexes by the value, and
// deserialize_report casts the found index back.
constexpr std::array<std::string_view, 2> kPlatformNames{"windows", "android"};
constexpr std::array<std::string_view, 8> kStageNames{
    "started",    "retrying",  "verified",       "failed",
    "installing", "installed", "install_failed", "cancelled"};

// Built on each use: no static string that exit could free under a thread.
Error unreadable_report() { return Error{"Не удалось прочитать отчёт об обновлении."}; }

// A name of the table, as a string or as the one-key object {"name":null}.
template <std::size_t N>
std::optional<std::size_t> read_enum(const JsonValue* v,
                                     const std::array<std::string_view, N>& names) {
    if (!v) return std::nullopt;
    const std::string* name = nullptr;
    if (v->kind == JsonKind::String) {
        name = &v->text;
    } else if (v->kind == JsonKind::Object && v->members.size() == 1 &&
               v->members[0].value.is_null()) {
        name = &v->members[0].key;
    } else {
        return std::nullopt;
    }
    // A linear search whose index is the enum value: "verified" or {"verified":null} gives 2. A
    // null pointer, any other JSON kind, an object with more keys or a non-null value, or an
    // unknown name gives nullopt.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == *name) return i;
    }
    return std::nullopt;
}

bool read_text(const JsonValue* v, std::string& out) {
    if (!v || v->kind != JsonKind::String) return false;
    out = v->text;
    return true;
}

// Only a value parsed as JsonKind::Unsigned passes; any other kind is refused, a string of digits
// included, and out is left untouched.
bool read_count(const JsonValue* v, std::uint64_t& out) {
    if (!v || v->kind != JsonKind::Unsigned) return false;
    out = v->unsigned_number;
    return true;
}

}  // namespace

std::string_view update_platform_name(UpdatePlatform platform) {
    return kPlatformNames[static_cast<std::size_t>(platform)];
}

std::string_view update_stage_name(UpdateStage stage) {
    return kStageNames[static_cast<std::size_t>(stage)];
}

// Appends to out without clearing it. All seven keys are always written in the order of kNames in
// deserialize_report, so the array form maps to the same fields.
void serialize_report(const Report& report, std::string& out) {
    out.append("{\"platform\":");
    append_json_string(out, update_platform_name(report.platform));
    out.append(",\"stage\":");
    append_json_string(out, update_stage_name(report.stage));
    out.append(",\"from\":");
    append_json_string(out, report.from);
    out.append(",\"to\":");
    append_json_string(out, report.to);
    out.append(",\"bytes\":");
    append_json_unsigned(out, report.bytes);
    out.append(",\"detail\":");
    append_json_string(out, report.detail);
    out.append(",\"saved_name\":");
    append_json_string(out, report.saved_name);
    out.push_back('}');
}

Result<Report> deserialize_report(const JsonValue& value) {
    static constexpr std::array<std::string_view, 7> kNames{
        "platform", "stage", "from", "to", "bytes", "detail", "saved_name"};
    // One pointer per name in kNames, null while absent. Both input forms fill these slots, so the
    // checks below need not know which form was given.
    std::array<const JsonValue*, 7> slots{};
    if (value.kind == JsonKind::Object) {
        for (const JsonMember& m : value.members) {
            for (std::size_t i = 0; i < kNames.size(); ++i) {
                if (m.key != kNames[i]) continue;
                // A known key seen twice is an error rather than last-one-wins; unknown keys are
                // skipped.
                if (slots[i]) return unreadable_report();
                slots[i] = &m.value;
                break;
            }
        }
    } else if (value.kind == JsonKind::Array) {
        // Platform, stage, from and to are required, so fewer than four items fail; more than the
        // seven known fields fail too.
        if (value.items.size() < 4 || value.items.size() > kNames.size()) {
            return unreadable_report();
        }
        for (std::size_t i = 0; i < value.items.size(); ++i) slots[i] = &value.items[i];
    } else {
        return unreadable_report();
    }

    Report report;
    std::optional<std::size_t> platform = read_enum(slots[0], kPlatformNames);
    std::optional<std::size_t> stage = read_enum(slots[1], kStageNames);
    // Absent slots reach read_enum and read_text as null pointers and fail there.
    if (!platform || !stage) return unreadable_report();
    report.platform = static_cast<UpdatePlatform>(*platform);
    report.stage = static_cast<UpdateStage>(*stage);
    if (!read_text(slots[2], report.from) || !read_text(slots[3], report.to)) {
        return unreadable_report();
    }
    // The last three take their defaults only when absent; null is no value.
    if (slots[4] && !read_count(slots[4], report.bytes)) return unreadable_report();
    if (slots[5] && !read_text(slots[5], report.detail)) return unreadable_report();
    if (slots[6] && !read_text(slots[6], report.saved_name)) return unreadable_report();
    return report;
}

Result<Report> parse_report(std::string_view bytes) {
    Result<JsonValue> parsed = parse_json(bytes);
    // Any JSON syntax error gives the same message as a malformed report.
    if (!parsed.ok()) return unreadable_report();
    return deserialize_report(*parsed);
}

}  // namespace quorin
