// Building the relation of an event to the one it replies to, edits, reacts to or follows in a
// thread.
#include "matrix-client/src/send/relation_content.hpp"

#include <string>
#include <utility>

namespace pomeli::mx {

using nlohmann::json;

namespace {

// Anything but an object becomes `{}`, because setting a key on a JSON string, number or array
// would throw.
json object_or_empty(json content) {
    return content.is_object() ? std::move(content) : json::object();
}

} // namespace

json reply_content(json content, std::string_view target) {
    content = object_or_empty(std::move(content));
    // Replaces whatever relation `content` carried.
    content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", std::string(target)}}}};
    return content;
}

json edit_content(json new_content, std::string_view target) {
    new_content = object_or_empty(std::move(new_content));
    new_content.erase("m.relates_to");
    // A copy, so the marker changes only the outer body: "hi" gives "* hi" outside and "hi" in
    // `m.new_content`. A missing or non-string body is left as it is.
    json content = new_content;
    if (const auto body = content.find("body"); body != content.end() && body->is_string())
        *body = "* " + body->get<std::string>();
    if (const auto formatted = content.find("formatted_body");
        formatted != content.end() && formatted->is_string())
        *formatted = "* " + formatted->get<std::string>();
    // Erased only outside; `m.new_content` keeps its mentions, so the edit does not notify the
    // same people again.
    content.erase("m.mentions");
    content["m.new_content"] = std::move(new_content);
    content["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", std::string(target)}};
    return content;
}

json reaction_content(std::string_view target, std::string_view key) {
    return {{"m.relates_to",
             {{"rel_type", "m.annotation"},
              {"event_id", std::string(target)},
              {"key", std::string(key)}}}};
}

json thread_reply_content(json content, std::string_view root, std::string_view latest_in_thread,
                          std::optional<std::string_view> quoted) {
    content = object_or_empty(std::move(content));
    // With no `quoted`, `is_falling_back` is true and the reply points at `latest_in_thread`; with
    // one, it is false and the reply points at `quoted`.
    content["m.relates_to"] = {
        {"rel_type", "m.thread"},
        {"event_id", std::string(root)},
        {"is_falling_back", !quoted.has_value()},
        {"m.in_reply_to", {{"event_id", std::string(quoted.value_or(latest_in_thread))}}}};
    return content;
}

} // namespace pomeli::mx
