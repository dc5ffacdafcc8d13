// The groups editor's actions and the lists its dialog shows.
#include "dezazo-rurodir/src/room_list/groups_editor.hpp"

#include <algorithm>
#include <utility>

namespace pomeli {
namespace {

namespace tag_change = engine::command::room_tag;

// Keeps the group being edited and turns changes that concern rooms into a command in the caller's
// `pending` slot. Such commands pass through queue, which sets busy and refuses a second one until
// apply_tag_result clears it. Groups known only from new_groups are renamed or deleted without a
// command, and groups_dialog_tags joins them with the tags the rooms carry.
constexpr std::string_view user_prefix = "u.";

bool carried_by_a_room(const Sidebar& sidebar, std::string_view tag) {
    return std::ranges::any_of(sidebar.rooms,
                               [&](const RoomEntry& entry) { return room_in_group(entry, tag); });
}

bool made_here(const GroupsEditor& editor, std::string_view tag) {
    return std::ranges::find(editor.new_groups, tag) != editor.new_groups.end();
}

void forget(GroupsEditor& editor, std::string_view tag) {
    std::erase(editor.new_groups, tag);
}

// One command at a time: the window's slot must be free and no answer of ours outstanding.
bool queue(GroupsEditor& editor, std::optional<engine::Command>& pending,
           engine::command::SetRoomTag command) {
    if (editor.busy || pending)
        return false;
    editor.busy = true;
    // The last failure is forgotten as soon as a new command waits, not only when its answer
    // comes.
    editor.failed = false;
    pending = std::move(command);
    return true;
}

} // namespace

bool is_user_tag(std::string_view tag) {
    return tag.starts_with(user_prefix);
}

std::optional<std::string> group_name_tag(std::string_view field_text) {
    std::string name = trim_text(field_text);
    if (name.empty())
        return std::nullopt;
    // " Lavoro " becomes "u.Lavoro". The prefix is added whatever was typed, so "u.x" becomes
    // "u.u.x".
    return std::string(user_prefix) + name;
}

bool create_group(GroupsEditor& editor, std::string_view field_text) {
    auto tag = group_name_tag(field_text);
    if (!tag)
        return false;
    // A tag some room already carries is remembered too; groups_dialog_tags drops the double.
    if (!made_here(editor, *tag))
        editor.new_groups.push_back(*tag);
    editor.group = std::move(*tag);
    return true;
}

bool rename_group(GroupsEditor& editor, std::string_view field_text, const Sidebar& sidebar,
                  std::optional<engine::Command>& pending) {
    auto new_tag = group_name_tag(field_text);
    if (!new_tag)
        return false;
    const std::string old_tag = editor.group;
    if (!is_user_tag(old_tag) || old_tag == *new_tag)
        return false;
    // A group that is neither made here nor carried by a room does not count as local, so its
    // renaming still needs the slot.
    const bool only_here = made_here(editor, old_tag) && !carried_by_a_room(sidebar, old_tag);
    // Queued before anything local changes, so a refusal leaves the picked group and new_groups as
    // they were.
    if (!only_here && !queue(editor, pending, {tag_change::RenameGroup{old_tag, *new_tag}}))
        return false;
    forget(editor, old_tag);
    // Until the sidebar's rooms carry the new tag, this entry is what keeps its chip in the
    // dialog.
    if (!made_here(editor, *new_tag))
        editor.new_groups.push_back(*new_tag);
    editor.group = std::move(*new_tag);
    return true;
}

bool delete_group(GroupsEditor& editor, const Sidebar& sidebar,
                  std::optional<engine::Command>& pending) {
    const std::string tag = editor.group;
    if (!is_user_tag(tag))
        return false;
    if (carried_by_a_room(sidebar, tag) && !queue(editor, pending, {tag_change::DeleteGroup{tag}}))
        return false;
    forget(editor, tag);
    // The deleted tag cannot stay picked; this one is in every list groups_dialog_tags returns.
    editor.group = std::string(favourite_tag);
    return true;
}

bool toggle_group_room(GroupsEditor& editor, const std::string& room_id, bool add,
                       std::optional<engine::Command>& pending) {
    // Only busy and failed change here. room_in_group reads the room's own tags, so the check mark
    // waits for those to change.
    return queue(editor, pending,
                 {tag_change::TagRoom{editor.group, room_id, static_cast<std::uint8_t>(add)}});
}

void apply_tag_result(GroupsEditor& editor, engine::OperationFailure outcome) {
    // Cleared after a failure as well, so that the next command can be queued.
    editor.busy = false;
    editor.failed = outcome != engine::OperationFailure::done;
}

std::vector<std::string> groups_dialog_tags(const Sidebar& sidebar, const GroupsEditor& editor) {
    std::vector<std::string> user_tags;
    for (const RoomEntry& entry : sidebar.rooms)
        for (const std::string& tag : entry.summary.tags)
            if (is_user_tag(tag))
                user_tags.push_back(tag);
    for (const std::string& tag : editor.new_groups)
        if (is_user_tag(tag))
            user_tags.push_back(tag);
    // unique removes only neighbouring doubles, so the tags have to be sorted first.
    std::ranges::sort(user_tags);
    const auto [first, last] = std::ranges::unique(user_tags);
    user_tags.erase(first, last);
    std::vector<std::string> tags{std::string(favourite_tag), std::string(low_priority_tag)};
    tags.insert(tags.end(), std::make_move_iterator(user_tags.begin()),
                std::make_move_iterator(user_tags.end()));
    return tags;
}

std::vector<const RoomEntry*> groups_dialog_rooms(const Sidebar& sidebar) {
    // Each name is lower-cased once instead of at every comparison, and the stable sort leaves
    // rooms with equal names in the sidebar's order. The returned pointers lead into sidebar.rooms
    // and hold only while that vector is unchanged.
    std::vector<std::pair<std::string, const RoomEntry*>> keyed;
    for (const RoomEntry& entry : sidebar.rooms)
        if (!entry.summary.is_space)
            keyed.emplace_back(lower_text(entry.summary.name), &entry);
    std::ranges::stable_sort(keyed, {},
                             [](const auto& pair) -> const std::string& { return pair.first; });
    std::vector<const RoomEntry*> rooms;
    rooms.reserve(keyed.size());
    for (const auto& [name, entry] : keyed)
        rooms.push_back(entry);
    return rooms;
}

bool room_in_group(const RoomEntry& entry, std::string_view tag) {
    return std::ranges::find(entry.summary.tags, tag) != entry.summary.tags.end();
}

} // namespace pomeli
