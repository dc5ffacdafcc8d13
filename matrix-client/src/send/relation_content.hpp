// The contents of events that relate to another: a reply, an edit, a reaction and a reply in a
// thread, each built over a message's own content so it can go through the send queue under the
// caller's transaction ID like any other event.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace pomeli::mx {

// `content` as an answer to `target`. No quoted fallback goes into the body: readers strip it
// anyway, and it would carry the quoted text out of its context.
nlohmann::json reply_content(nlohmann::json content, std::string_view target);

// The replacement of `target` by `new_content`: the new content under `m.new_content`, and
// beside it the same content with its body marked by "* " for readers that show edits as
// messages of their own. Any relation of `new_content` is left out, as a replacement may not
// carry one.
nlohmann::json edit_content(nlohmann::json new_content, std::string_view target);

// An `m.reaction` to `target` with `key`.
nlohmann::json reaction_content(std::string_view target, std::string_view key);

// `content` as a reply in the thread of `root`. Quoting one of the thread's events makes it a
// real reply to that event; without one it falls back to the thread's latest event, so readers
// that know no threads still show it as an answer to something in it.
nlohmann::json thread_reply_content(nlohmann::json content, std::string_view root,
                                    std::string_view latest_in_thread,
                                    std::optional<std::string_view> quoted);

} // namespace pomeli::mx
