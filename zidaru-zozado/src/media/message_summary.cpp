// Message contents to the text the room list and the timeline show.
#include "zidaru-zozado/src/media/message_summary.hpp"

#include "matrix-client/src/core/json_values.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>

namespace pomeli::engine {
namespace {

// Stands in for an empty body in the text, notice and emote branches alone; a kind that falls
// through to the end of summary_text shows its empty body as it is.
constexpr std::string_view no_text = "Messaggio senza testo";
constexpr std::string_view voice_note = "Nota vocale";
constexpr std::string_view audio = "Audio";
constexpr std::string_view video = "Video";
constexpr std::string_view file = "File";
// The object replacement character stands where the picture would be.
constexpr std::string_view image = "\uFFFCImmagine";
constexpr std::string_view location = "Posizione";
constexpr std::string_view verification_request = "Richiesta di verifica";
constexpr std::string_view separator = " \u00B7 ";

constexpr std::string_view html_format = "org.matrix.custom.html";

// The pointer leads into `object` itself, so it holds only while that JSON lives unchanged. A
// member of another type counts as missing, which also keeps get_ref from throwing.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = mx::json_member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Takes a null object so that callers can pass an absent `info` straight through.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json* object, std::string_view key) {
    const auto* value = object ? mx::json_member(*object, key) : nullptr;
    return value ? mx::json_unsigned(*value) : std::nullopt;
}

// Minutes are not carried into hours and the part of a second left over is cut, not rounded: 65999
// gives "1:05" and 3725000 gives "62:05".
std::string format_duration(std::uint64_t duration_ms) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu",
                  static_cast<unsigned long long>(duration_ms / 60000),
                  static_cast<unsigned long long>((duration_ms / 1000) % 60));
    return buffer;
}

// The range list stays empty: in summary_text only converted HTML brings ranges of its own.
RichText plain(std::string text) {
    return RichText{std::move(text), {}};
}

std::optional<std::string> string_copy(const nlohmann::json& object, std::string_view key) {
    const auto* value = string_member(object, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// An encrypted attachment's description, or nothing when any part is missing or mistyped: a
// half-read key could never decrypt the file anyway.
std::optional<EncryptedFile> read_encrypted_file(const nlohmann::json& value) {
    const auto* key = mx::json_member(value, "key");
    const auto* hashes = mx::json_member(value, "hashes");
    if (!key || !key->is_object() || !hashes || !hashes->is_object())
        return std::nullopt;
    auto url = string_copy(value, "url");
    auto iv = string_copy(value, "iv");
    auto v = string_copy(value, "v");
    auto kty = string_copy(*key, "kty");
    auto alg = string_copy(*key, "alg");
    auto k = string_copy(*key, "k");
    const auto* key_ops = mx::json_member(*key, "key_ops");
    const auto* ext = mx::json_member(*key, "ext");
    // Every optional and pointer is tested here because the initializer below dereferences them
    // all without a further look.
    if (!url || !iv || !v || !kty || !alg || !k || !key_ops || !key_ops->is_array() || !ext ||
        !ext->is_boolean())
        return std::nullopt;
    // Filled by position, so the order must follow the fields of EncryptedFile and its key. The
    // two empty braces are key_ops and hashes, which the loops below fill.
    EncryptedFile out{std::move(*url),
                      {std::move(*kty), {}, std::move(*alg), std::move(*k), ext->get<bool>()},
                      std::move(*iv),
                      {},
                      std::move(*v)};
    // One entry that is not a string rejects the whole description; an empty array passes.
    for (const auto& op : *key_ops) {
        if (!op.is_string())
            return std::nullopt;
        out.key.key_ops.push_back(op.get<std::string>());
    }
    for (const auto& [name, hash] : hashes->items()) {
        if (!hash.is_string())
            return std::nullopt;
        out.hashes.emplace(name, hash.get<std::string>());
    }
    return out;
}

// One decimal with a point whatever the process locale says.
std::string one_decimal(double value) {
    // format_byte_size passes at most 2^64 / 2^20, written "17592186044416.0", so 48 bytes always
    // suffice.
    char buffer[48];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    // to_chars writes no terminating null, so the end pointer sets the string's length.
    return std::string(buffer, written.ptr);
}
} // namespace

// Bytes and KB are whole numbers, KB rounded down: 1023 gives "1023 B", 1536 "1 KB", 1048575 "1023
// KB". From 1048576 on there is one decimal, 1572864 giving "1.5 MB", and no larger unit follows,
// so 2^30 reads "1024.0 MB".
std::string format_byte_size(std::uint64_t bytes) {
    char buffer[48];
    if (bytes < 1024)
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(buffer, sizeof buffer, "%llu KB",
                      static_cast<unsigned long long>(bytes / 1024));
    else
        // Not printf: the process runs under the user's locale, which would write "1,5 MB".
        return one_decimal(static_cast<double>(bytes) / (1024.0 * 1024.0)) + " MB";
    return buffer;
}

// The separator goes before each detail, so an empty list leaves the bare label.
std::string join_summary(std::string_view label, const std::vector<std::string>& details) {
    std::string out(label);
    for (const auto& detail : details) {
        out += separator;
        out += detail;
    }
    return out;
}

RichText summary_text(const nlohmann::json& content) {
    const std::string* kind_text = string_member(content, "msgtype");
    const std::string_view kind = kind_text ? std::string_view(*kind_text) : std::string_view();
    const std::string* body_text = string_member(content, "body");
    const std::string body = body_text ? *body_text : std::string();
    const auto* info = mx::json_member(content, "info");
    // From here on a non-null `info` is an object, and a mistyped one simply yields no details.
    if (info && !info->is_object())
        info = nullptr;

    if (kind == "m.text" || kind == "m.notice") {
        const auto* format = string_member(content, "format");
        const auto* formatted = string_member(content, "formatted_body");
        if (format && *format == html_format && formatted) {
            // Despite its name this converts the whole HTML to display text with ranges. The
            // result can be empty, as when the markup holds only a script or a reply fallback; the
            // plain body is shown then.
            RichText converted = drop_script_style(*formatted);
            if (!converted.text.empty())
                return converted;
        }
        return plain(body.empty() ? std::string(no_text) : body);
    }
    // Emotes use the plain body even when a formatted one is present: "waves" becomes "* waves".
    if (kind == "m.emote")
        return plain(body.empty() ? std::string(no_text) : "* " + body);
    if (kind == "m.audio") {
        // Only the member's presence is tested; its value is not read.
        const auto* voice = mx::json_member(content, "org.matrix.msc3245.voice");
        std::vector<std::string> details;
        // A duration that is absent or not readable as unsigned is left out: 65000 gives "Nota
        // vocale · 1:05", none gives "Nota vocale".
        if (auto duration = unsigned_member(info, "duration"))
            details.push_back(format_duration(*duration));
        return plain(join_summary(voice ? voice_note : audio, details));
    }
    if (kind == "m.video") {
        std::vector<std::string> details;
        if (auto duration = unsigned_member(info, "duration"))
            details.push_back(format_duration(*duration));
        // Size always follows duration, as in "Video · 1:05 · 1.5 MB", and either can appear
        // alone.
        if (auto size = unsigned_member(info, "size"))
            details.push_back(format_byte_size(*size));
        return plain(join_summary(video, details));
    }
    if (kind == "m.file") {
        const auto* filename = string_member(content, "filename");
        // The body serves as the name only when `filename` is missing or not a string.
        std::vector<std::string> details{filename ? *filename : body};
        if (auto size = unsigned_member(info, "size"))
            details.push_back(format_byte_size(*size));
        return plain(join_summary(file, details));
    }
    if (kind == "m.image")
        return plain(std::string(image));
    if (kind == "m.location")
        return plain(std::string(location));
    if (kind == "m.key.verification.request")
        return plain(std::string(verification_request));
    // Server notices and kinds this program does not know show their body as it is.
    return plain(body);
}

VideoDetails video_details(const nlohmann::json* info) {
    VideoDetails details;
    if (!info || !info->is_object())
        return details;
    details.duration_ms = unsigned_member(info, "duration");
    details.size = unsigned_member(info, "size");
    // An encrypted room's thumbnail is a file description; a plain one is a media URI.
    if (const auto* encrypted = mx::json_member(*info, "thumbnail_file"))
        if (auto file = read_encrypted_file(*encrypted))
            details.thumbnail = std::move(*file);
    // Also reached when `thumbnail_file` is present but incomplete, so the plain URI is still
    // tried. An encrypted description that was read in full wins over it.
    if (!details.thumbnail)
        if (const auto* url = string_member(*info, "thumbnail_url"))
            details.thumbnail = *url;
    return details;
}

std::string room_display_name_or(std::optional<std::string_view> computed_name,
                                 std::string_view fallback) {
    // An empty computed name counts as none. Both returns copy, so the result does not depend on
    // the views' storage.
    if (computed_name && !computed_name->empty())
        return std::string(*computed_name);
    return std::string(fallback);
}

} // namespace pomeli::engine
