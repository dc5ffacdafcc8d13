// rail-layout.json read leniently and written in its one fixed form, and the rail order.
#include "dezazo-rurodir/src/room_list/rail_layout.hpp"

#include "dezazo-rurodir/src/settings/preference_file.hpp"
#include "matrix-client/src/core/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace pomeli {
namespace {

// Hundreds of spaces over a few accounts stay far below this; more is not a file of ours.
constexpr std::size_t rail_layout_file_limit = 4 * 1024 * 1024;

using Json = nlohmann::json;

// One optional "+", then digits (leading zeros allowed), within 64 bits.
std::optional<AccountId> parse_account_name(std::string_view name) {
    if (!name.empty() && name.front() == '+')
        name.remove_prefix(1);
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    AccountId id = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error != std::errc{} || end != name.data() + name.size())
        return std::nullopt;
    return id;
}

// All strings and all distinct, else nothing, which the caller reads as empty.
std::optional<std::vector<std::string>> parse_rail_key_list(const Json* value) {
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<std::string> keys;
    std::set<std::string_view> seen;
    for (const auto& element : *value) {
        if (!element.is_string())
            return std::nullopt;
        keys.push_back(element.get<std::string>());
    }
    for (const auto& key : keys)
        if (!seen.insert(key).second)
            return std::nullopt;
    return keys;
}

const Json* member(const Json& object, std::string_view name) {
    const auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

RailLayout parse_rail_layout_entry(const Json& value) {
    RailLayout layout;
    if (!value.is_object())
        return layout;
    if (auto order = parse_rail_key_list(member(value, "order")))
        layout.order = std::move(*order);
    if (auto hidden = parse_rail_key_list(member(value, "hidden")))
        layout.hidden.insert(hidden->begin(), hidden->end());
    return layout;
}

} // namespace

RailLayouts parse_rail_layouts(std::string_view text) {
    RailLayouts layouts;
    const auto members = mx::parse_json_members_limited(text);
    if (!members)
        return layouts;
    // File order: of "7", "+7" and "007" the last one written wins.
    for (const auto& [name, value] : *members) {
        const auto account = parse_account_name(name);
        if (!account)
            continue;
        layouts.insert_or_assign(*account, parse_rail_layout_entry(value));
    }
    return layouts;
}

std::string serialize_rail_layouts(const RailLayouts& layouts) {
    // Accounts are distinct and already ascending, so the text is written in one pass over them.
    // Room IDs come from the file or from the engine's checked summaries; a stray invalid byte
    // must still not stop the save.
    const auto append_keys = [](std::string& out, const auto& keys) {
        out += '[';
        const char* separator = "";
        for (const auto& key : keys) {
            out += separator;
            append_json_string(out, key);
            separator = ",";
        }
        out += ']';
    };
    // A text of megabytes grown step by step costs more than writing it (see room_prefs_json).
    constexpr std::size_t typical_account_bytes = 128;
    std::string out;
    out.reserve((layouts.size() + 1) * typical_account_bytes);
    out += '{';
    const char* separator = "";
    std::vector<std::string_view> hidden;
    for (const auto& [account, layout] : layouts) {
        out += separator;
        // An account's number is all digits, which JSON writes as they stand.
        char digits[std::numeric_limits<AccountId>::digits10 + 2];
        const auto written = std::to_chars(std::begin(digits), std::end(digits), account);
        out += '"';
        out.append(digits, written.ptr);
        out += '"';
        out += R"(:{"order":)";
        append_keys(out, layout.order);
        hidden.assign(layout.hidden.begin(), layout.hidden.end());
        std::ranges::sort(hidden);
        out += R"(,"hidden":)";
        append_keys(out, hidden);
        out += '}';
        separator = ",";
    }
    out += '}';
    return out;
}

RailLayouts load_rail_layouts(const std::filesystem::path& config_dir) {
    const auto text =
        read_preference_file(config_dir / rail_layout_file_name, rail_layout_file_limit);
    if (!text)
        return {};
    return parse_rail_layouts(*text);
}

std::expected<void, std::string> save_rail_layouts(const RailLayouts& layouts,
                                                   const std::filesystem::path& config_dir) {
    return replace_preference_file(config_dir, rail_layout_file_name,
                                   serialize_rail_layouts(layouts));
}

RailLayout rail_layout_for_account(const RailLayouts& layouts, AccountId account) {
    const auto found = layouts.find(account);
    return found == layouts.end() ? RailLayout{} : found->second;
}

std::vector<RailEntry> sort_rail_entries(const RailLayout& layout,
                                         std::vector<SpaceChoice> choices) {
    const std::size_t unnamed = layout.order.size() + 1;
    const auto rank = [&](const SpaceChoice& choice) -> std::size_t {
        if (!choice.key)
            return 0;
        const auto found = std::ranges::find(layout.order, choice.key->room_id);
        return found == layout.order.end()
                   ? unnamed
                   : static_cast<std::size_t>(found - layout.order.begin()) + 1;
    };
    std::vector<std::pair<std::size_t, SpaceChoice>> ranked;
    ranked.reserve(choices.size());
    for (auto& choice : choices) {
        const std::size_t r = rank(choice);
        ranked.emplace_back(r, std::move(choice));
    }
    std::ranges::stable_sort(ranked, {}, &std::pair<std::size_t, SpaceChoice>::first);
    std::vector<RailEntry> entries;
    entries.reserve(ranked.size());
    for (auto& [r, choice] : ranked) {
        const bool hidden = choice.key && layout.hidden.contains(choice.key->room_id);
        entries.push_back(RailEntry{std::move(choice), hidden});
    }
    return entries;
}

bool move_rail_entry(RailLayout& layout, const std::vector<std::string>& keys, std::string_view key,
                     std::size_t target) {
    const auto found = std::ranges::find(keys, key);
    if (found == keys.end())
        return false;
    const auto from = static_cast<std::size_t>(found - keys.begin());
    if (target >= keys.size() || target == from)
        return false;
    std::vector<std::string> order = keys;
    std::string moved = std::move(order[from]);
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(from));
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
    layout.order = std::move(order);
    return true;
}

void toggle_rail_hidden(RailLayout& layout, const std::string& key) {
    if (layout.hidden.erase(key) == 0)
        layout.hidden.insert(key);
}

} // namespace pomeli
