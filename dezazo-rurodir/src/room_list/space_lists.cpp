// The space list, the space header and the group chips derived from a room list model.
#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include <algorithm>
#include <limits>

namespace pomeli {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

int tag_rank(std::string_view tag) {
    if (tag == "m.favourite")
        return 0;
    if (tag == "m.lowpriority")
        return 1;
    return 2;
}

} // namespace

std::vector<SpaceChoice> space_choices(const Sidebar& sidebar) {
    std::vector<SpaceChoice> choices;
    SpaceChoice all;
    all.caption = "Tutte";
    for (const auto& entry : sidebar.rooms) {
        all.unread = saturating_add(all.unread, entry.summary.unread_count);
        all.highlight = saturating_add(all.highlight, entry.summary.highlight_count);
    }
    all.selected = !sidebar.space_filter;
    choices.push_back(std::move(all));

    for (const auto& space : sidebar.rooms) {
        if (!space.summary.is_space || space.summary.is_invite)
            continue;
        SpaceChoice choice;
        choice.caption = space.summary.name;
        choice.key = space.key();
        choice.avatar = space.summary.avatar_url;
        const auto& children = space.summary.space_children;
        for (const auto& entry : sidebar.rooms) {
            const bool counted =
                &entry == &space || std::find(children.begin(), children.end(),
                                              entry.summary.room_id) != children.end();
            if (!counted)
                continue;
            choice.unread = saturating_add(choice.unread, entry.summary.unread_count);
            choice.highlight = saturating_add(choice.highlight, entry.summary.highlight_count);
        }
        choice.selected = sidebar.space_filter == choice.key;
        choices.push_back(std::move(choice));
    }
    return choices;
}

SpaceHeader space_header(const Sidebar& sidebar) {
    if (sidebar.space_filter)
        for (const auto& entry : sidebar.rooms)
            if (entry.has_key(*sidebar.space_filter)) {
                if (entry.summary.is_space && !entry.summary.is_invite)
                    return {entry.summary.name, entry.initials, entry.colour};
                break;
            }
    return {"Tutte", "\u25A6", std::nullopt};
}

std::vector<GroupChip> group_chips(const Sidebar& sidebar) {
    std::vector<std::string> tags;
    for (const auto& entry : sidebar.rooms)
        if (!entry.summary.is_space)
            tags.insert(tags.end(), entry.summary.tags.begin(), entry.summary.tags.end());
    std::sort(tags.begin(), tags.end(), [](const std::string& a, const std::string& b) {
        const int ra = tag_rank(a);
        const int rb = tag_rank(b);
        return ra != rb ? ra < rb : a < b;
    });
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    if (tags.empty())
        return {};

    std::vector<GroupChip> chips;
    chips.push_back(GroupChip{"Tutte", std::nullopt, 0, !sidebar.group_filter});
    for (auto& tag : tags) {
        GroupChip chip;
        chip.caption = tag_label(tag);
        for (const auto& entry : sidebar.rooms) {
            if (entry.summary.is_space)
                continue;
            const auto& t = entry.summary.tags;
            if (std::find(t.begin(), t.end(), tag) != t.end())
                chip.unread = saturating_add(chip.unread, entry.summary.unread_count);
        }
        chip.selected = sidebar.group_filter == tag;
        chip.tag = std::move(tag);
        chips.push_back(std::move(chip));
    }
    return chips;
}

std::string tag_label(std::string_view tag) {
    if (tag == "m.favourite")
        return "Preferiti";
    if (tag == "m.lowpriority")
        return "Bassa priorit\u00E0";
    if (tag.size() >= 2 && tag.starts_with("u."))
        return std::string(tag.substr(2));
    return std::string(tag);
}

} // namespace pomeli
