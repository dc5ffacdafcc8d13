// Local media failures and matching media answers to their slots.
#include "dezazo-rurodir/src/timeline/media_slots.hpp"

namespace pomeli {
namespace {

namespace req = engine::media_request;
namespace res = engine::media_result;
// A request the worker can no longer take fails as any other failure would.
constexpr std::unexpected closed{engine::MediaFailure::other};

// Builds the answer a request gets when it cannot be handed to the worker. The ticket and event ID
// are copied from the request, so the failure still matches the slot that holds it, just as a real
// answer would. std::visit needs an overload for each request variant: a new variant without one
// here does not compile.
struct LocalFailure {
    engine::MediaResult operator()(const req::SendImage& r) const {
        return res::SendImageDone{r.room, r.text, closed};
    }
    engine::MediaResult operator()(const req::Image& r) const {
        return res::MediaData{r.ticket, r.event_id, closed};
    }
    engine::MediaResult operator()(const req::Thumbnail& r) const {
        return res::MediaData{r.ticket, r.event_id, closed};
    }
    engine::MediaResult operator()(const req::VideoFile& r) const {
        return res::VideoFileReady{r.ticket, r.event_id, closed};
    }
    engine::MediaResult operator()(const req::BackgroundFetch& r) const {
        return res::BackgroundFetchDone{r.ticket, r.event_id, closed};
    }
};

// Which result variant answers which request variant.
bool answers_kind(const engine::MediaRequest& request, const engine::MediaResult& result) {
    // MediaData answers both picture requests, so the variant alone cannot tell a preview from a
    // thumbnail; the ticket has to.
    if (std::holds_alternative<req::Image>(request) ||
        std::holds_alternative<req::Thumbnail>(request))
        return std::holds_alternative<res::MediaData>(result);
    if (std::holds_alternative<req::VideoFile>(request))
        return std::holds_alternative<res::VideoFileReady>(result);
    if (std::holds_alternative<req::BackgroundFetch>(request))
        return std::holds_alternative<res::BackgroundFetchDone>(result);
    return false;
}

// Gives nullptr for a message without an event ID. Otherwise the pointer leads into the message
// itself and is good only while that message lives.
template <class Variant> const std::string* event_id_of(const Variant& message) {
    return std::visit(
        [](const auto& m) -> const std::string* {
            if constexpr (requires { m.event_id; })
                return &m.event_id;
            else
                return nullptr;
        },
        message);
}

} // namespace

engine::MediaResult local_media_failure(const engine::MediaRequest& request) {
    return std::visit(LocalFailure{}, request);
}

bool media_result_matches(const engine::MediaRequest& pending, const engine::MediaResult& result) {
    // This check comes first because the kinds that pass it have an event ID on both sides, so the
    // two pointers dereferenced below are not null.
    if (!answers_kind(pending, result))
        return false;
    const auto* want = engine::media_ticket(pending);
    const auto* got = engine::media_ticket(result);
    // The number separates repeated requests for one event: with request 5 in the slot, a late
    // answer to request 4 is refused although room and event agree.
    return want && got && want->key == got->key && want->number == got->number &&
           *event_id_of(pending) == *event_id_of(result);
}

} // namespace pomeli
