// The UI's side of command replies: the failure reply it makes itself when the worker is gone,
// and which replies the active account applies.
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"

#include <cstdint>

namespace pomeli {

// The reply to a command that could not be handed over because the command channel is
// closed: the variant that answers it, its echoed fields copied, `not_found` in place of the
// outcome and no `max_upload`; for `SearchUsers`, `UserResults` with `Failed` and 0.
engine::CommandResult local_failure_reply(const engine::Command& command);

// The active account applies every reply but `RoomDone`, which it takes and discards.
bool applied_by_active_account(const engine::CommandResult& result);

// The new-chat dialog's search scope after a `UserResults`: back to own server whenever the
// engine does not offer all servers.
engine::UserSearchScope search_scope_after(const engine::command_result::UserResults& results,
                                           engine::UserSearchScope scope);

} // namespace pomeli
