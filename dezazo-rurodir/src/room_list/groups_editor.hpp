// The groups editor's model: the group being edited, the user groups made here that no room
// carries yet, and the actions that create, rename and delete groups and put rooms in them.
// Every change that concerns rooms becomes the window's one waiting tag command.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

inline constexpr std::string_view favourite_tag = "m.favourite";
inline constexpr std::string_view low_priority_tag = "m.lowpriority";

struct GroupsEditor {
    std::string group{favourite_tag};
    // No duplicates; a group lives on the server only once a room carries it.
    std::vector<std::string> new_groups;
    // A tag command of this editor waits or is on its way.
    bool busy = false;
    // The last tag command's answer was a failure.
    bool failed = false;

    friend bool operator==(const GroupsEditor&, const GroupsEditor&) = default;
};

// A user group's tag: "u." and the name.
bool is_user_tag(std::string_view tag);

// The tag the name field's text names: "u." and the text without its surrounding Unicode white
// space (case kept), or none when nothing is left.
std::optional<std::string> group_name_tag(std::string_view field_text);

// "Crea": picks the named group, remembering it as made here. Sends nothing. True when the
// name field is to start again empty.
bool create_group(GroupsEditor& editor, std::string_view field_text);

// "Rinomina": the picked user group takes the typed name. A group some room carries is renamed
// on the server, which needs the command slot free; one made here only is renamed locally.
// True when it was renamed (the name field then starts again empty).
bool rename_group(GroupsEditor& editor, std::string_view field_text, const Sidebar& sidebar,
                  std::optional<engine::Command>& pending);

// "Elimina": forgets the picked user group and takes it off every room that carries it (again
// only with the command slot free). True when it was deleted.
bool delete_group(GroupsEditor& editor, const Sidebar& sidebar,
                  std::optional<engine::Command>& pending);

// A room row: adds the room to the picked group or takes it off. True when the command went to
// the slot.
bool toggle_group_room(GroupsEditor& editor, const std::string& room_id, bool add,
                       std::optional<engine::Command>& pending);

// The worker's answer to the editor's tag command.
void apply_tag_result(GroupsEditor& editor, engine::OperationFailure outcome);

// The chips of the dialog: the two standard tags first, then every user group of a room or made
// here, in byte order and each once.
std::vector<std::string> groups_dialog_tags(const Sidebar& sidebar, const GroupsEditor& editor);

// The rows of the dialog: the rooms that are not spaces, by lower-cased name.
std::vector<const RoomEntry*> groups_dialog_rooms(const Sidebar& sidebar);

// Whether a room's row shows the check mark of the group.
bool room_in_group(const RoomEntry& entry, std::string_view tag);

} // namespace pomeli
