// The event cache's threads, fetched page by page apart from the room's chunks, and the clear
// events of its encrypted ones.
#include "matrix-client/src/timeline/event_cache.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/timeline/event_cache_room.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;
using namespace event_cache_detail;

// The room ID and the root, split by a newline, make the key under which join_or_start tells one
// thread's run from another's. The work holds copies of its arguments and a shared pointer to the
// cache, so neither depends on the caller's frame.
asio::awaitable<std::expected<PaginationOutcome, Error>>
EventCache::paginate_thread_backwards(std::string room_id, std::string root, std::size_t count) {
    auto self = shared_from_this();
    auto key = room_id + '\n' + root;
    auto work = [self, room_id, root, count] {
        return self->run_thread_pagination(room_id, root, count);
    };
    auto joined = join_or_start(std::move(key), std::move(work));
    co_return co_await std::move(joined);
}

// Asks for pages until the thread has gained `count` events the room's chunks lack or is
// exhausted, then sees to the root. Other work can change the cache at each suspension, so the
// room is loaded again after every answer instead of keeping references across the wait.
asio::awaitable<std::expected<PaginationOutcome, Error>>
EventCache::run_thread_pagination(std::string room_id, std::string root_id, std::size_t count) {
    auto self = shared_from_this();
    const auto room = RoomId::parse(room_id);
    const auto root = EventId::parse(root_id);
    if (!room || !root)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room or event ID"));
    PaginationOutcome outcome;
    int empty_pages = 0;
    // The client is held only while the request is put together. The token is copied out first
    // because the session pointer is not used past the reset, and the copy lives in this frame
    // until the answer is in. A request under way therefore does not itself keep the client alive.
    const auto call =
        [&](MatrixRequest request) -> asio::awaitable<std::expected<nlohmann::json, Error>> {
        auto client = client_.lock();
        const auto* session = client ? client->session() : nullptr;
        auto http = client ? client->http_client() : nullptr;
        if (!session || !http)
            co_return std::unexpected(gone_error());
        const auto access = SecretBuffer::copy_of(session->access_token.bytes());
        request.timeout = client->request_timeout();
        const auto homeserver = client->homeserver();
        client.reset();
        auto answer = matrix_call(*http, homeserver, &access, std::move(request));
        co_return co_await std::move(answer);
    };

    for (;;) {
        auto loaded = load_room(room_id);
        if (!loaded)
            co_return std::unexpected(loaded.error());
        auto& thread = (*loaded)->threads[root_id];
        // Checking the count here also keeps the subtraction for the limit below from wrapping.
        // With a count of 1500 the first request asks for 1000; if all of them are new to the
        // room, the next asks for 500.
        if (thread.exhausted || outcome.events >= count)
            break;
        MatrixRequest request;
        request.path = {"_matrix", "client", "v1", "rooms", *room, "relations", *root, "m.thread"};
        request.query = {
            {"dir", "b"},
            {"limit", std::to_string(std::min(count - outcome.events, max_page_events))}};
        if (thread.next_batch)
            request.query.emplace_back("from", *thread.next_batch);
        // A copy of the token this request starts from, compared with the thread's token once the
        // answer is in.
        const auto from = thread.next_batch;
        auto calling = call(std::move(request));
        auto answer = co_await std::move(calling);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        const auto* chunk = json_member(*answer, "chunk");
        if (!chunk || !chunk->is_array())
            co_return std::unexpected(
                Error::make(ErrorKind::bad_response, "relations answer without chunk"));
        std::optional<std::string> next;
        if (const auto* value = json_member(*answer, "next_batch"); value && value->is_string())
            next = value->get<std::string>();

        loaded = load_room(room_id);
        if (!loaded)
            co_return std::unexpected(loaded.error());
        auto& cache = **loaded;
        auto& current = cache.threads[root_id];
        if (current.next_batch != from)
            continue; // another page landed meanwhile; ask again from where it left off
        // Pages can overlap what the thread holds or repeat an event within themselves; inserting
        // each ID as it is taken drops both kinds of duplicate.
        std::set<std::string> known;
        for (const auto& cached : current.events)
            known.insert(cached.event.event_id);
        std::vector<CachedEvent> older;
        // With dir=b the answer runs newest first, while the thread is kept oldest first, so it is
        // walked from its end. A page of e5, e4, e3 for a thread holding e5, e6 yields e3, e4, and
        // the thread becomes e3, e4, e5, e6.
        for (auto raw = chunk->rbegin(); raw != chunk->rend(); ++raw) {
            auto cached = read_cached_event(*raw);
            if (!cached || !known.insert(cached->event.event_id).second)
                continue;
            // Replies the room's chunks already hold join the thread but do not count as progress,
            // so a page made only of them leads to another request.
            if (!cache.chunks.find(cached->event.event_id))
                ++outcome.events;
            older.push_back(std::move(*cached));
        }
        // Must come before the insertion below, which moves the events out of `older`.
        note_redactions(cache.redactions, older);
        current.events.insert(current.events.begin(), std::make_move_iterator(older.begin()),
                              std::make_move_iterator(older.end()));
        current.next_batch = next;
        // Without a token there is nothing older to ask for, and the flag stops a later run from
        // starting over at the newest page. The moved-from `older` keeps its size, so empty means
        // the page brought nothing new. Such pages are counted over the whole run, not in a row:
        // the third ends the thread even if it carries a token.
        current.exhausted = !next || (older.empty() && ++empty_pages >= max_empty_pages);
        refresh_timelines(room_id);
    }

    // The root heads the thread: when the room's events lack it, it is fetched on its own.
    auto loaded = load_room(room_id);
    if (!loaded)
        co_return std::unexpected(loaded.error());
    auto& thread = (*loaded)->threads[root_id];
    // A root in a stored chunk not read yet is read from there, not asked for.
    if (thread.exhausted && !thread.root && !(*loaded)->chunks.find(root_id)) {
        auto stored = find_event(room_id, root_id);
        if (!stored)
            co_return std::unexpected(stored.error());
        if (*stored) {
            (*loaded)->threads[root_id].root = std::move(**stored);
            refresh_timelines(room_id);
        }
    }
    loaded = load_room(room_id);
    if (!loaded)
        co_return std::unexpected(loaded.error());
    if (thread.exhausted && !(*loaded)->threads[root_id].root && !(*loaded)->chunks.find(root_id)) {
        MatrixRequest request;
        request.path = {"_matrix", "client", "v3", "rooms", *room, "context", *root};
        request.query = {{"limit", "0"}, {"filter", std::string(history_filter)}};
        auto calling = call(std::move(request));
        auto answer = co_await std::move(calling);
        // A failed request for the root does not fail the pagination. The root stays unset, and
        // the next call, which leaves the loop at once for an exhausted thread, tries it again.
        if (answer) {
            // The root shows without its sender's name rather than not at all.
            (void)keep_history_members(room_id, *answer);
            auto reloaded = load_room(room_id);
            const auto* event = json_member(*answer, "event");
            if (reloaded && event)
                if (auto cached = read_cached_event(*event))
                    (*reloaded)->threads[root_id].root = std::move(*cached);
            refresh_timelines(room_id);
        }
    }
    if (auto reloaded = load_room(room_id); reloaded)
        outcome.start_reached = (*reloaded)->threads[root_id].exhausted;
    co_return outcome;
}

// Looks only at rooms in memory and loads none, so null also means that the room is not loaded.
// The pointer leads into the room's own map, where adding other threads does not move it.
const ThreadEvents* EventCache::thread_events(std::string_view room_id,
                                              std::string_view root) const {
    const auto room = rooms_.find(room_id);
    if (room == rooms_.end())
        return nullptr;
    const auto thread = room->second->threads.find(root);
    return thread == room->second->threads.end() ? nullptr : &thread->second;
}

// The outcome is remembered by event ID, refusals included, so the hook is asked once per event
// until its entry is dropped by arriving keys or a new hook.
std::optional<DecryptedEvent> EventCache::decrypt(const std::string& room_id,
                                                  const TimelineEvent& event) {
    auto loaded = load_room(room_id);
    if (!loaded)
        return std::nullopt;
    auto& decryptions = (*loaded)->decryptions;
    if (auto found = decryptions.find(event.event_id); found != decryptions.end())
        return found->second.clear;
    std::optional<DecryptedEvent> clear;
    if (hook_) {
        auto json = to_json(event);
        json["room_id"] = room_id;
        if (auto decrypted = hook_->decrypt(room_id, json))
            clear = std::move(*decrypted);
    }
    // The session ID is kept with the outcome because arriving keys are announced by session, and
    // the retry picks its entries by it.
    decryptions.emplace(
        event.event_id,
        RoomCache::Decryption{clear, string_member(event.content, "session_id").value_or("")});
    return clear;
}

void EventCache::set_decryption_hook(std::shared_ptr<DecryptionHook> hook,
                                     asio::any_io_executor executor) {
    // The old subscription goes first, so that it does not act on behalf of a hook being replaced.
    // What the old hook opened or refused says nothing about the new one, so every room's outcomes
    // are forgotten.
    key_arrivals_.reset();
    hook_ = std::move(hook);
    for (auto& [room_id, room] : rooms_)
        room->decryptions.clear();
    ++changes_;
    if (!hook_)
        return;
    // The cache owns this subscription, so the handler holds it weakly; a shared pointer would
    // keep the cache alive through its own member.
    key_arrivals_ = hook_->key_arrivals().subscribe(
        std::move(executor), [weak = weak_from_this()](const RoomKeysArrived& keys) {
            auto self = weak.lock();
            if (!self)
                return;
            const auto room = self->rooms_.find(keys.room_id);
            if (room == self->rooms_.end())
                return;
            const std::set<std::string> sessions(keys.session_ids.begin(), keys.session_ids.end());
            // Refusals and unconfirmed senders are tried again, and only those of the sessions
            // that arrived: the sender's own key confirms what an imported one opened.
            std::map<std::string, std::optional<DecryptedEvent>> retried; // what each read before
            // An entry stays when its sender is confirmed or its session is not among those that
            // arrived. The others are erased, which makes decrypt ask the hook again, and their
            // earlier outcome is kept for the comparison below.
            std::erase_if(room->second->decryptions, [&](const auto& entry) {
                const auto& clear = entry.second.clear;
                if ((clear && !clear->sender_unchecked) ||
                    !sessions.contains(entry.second.session_id))
                    return false;
                retried.emplace(entry.first, clear);
                return true;
            });
            if (retried.empty())
                return;
            self->refresh_timelines(keys.room_id);
            // Only the timelines that hold an event decrypt it again; those are what views show.
            RoomEventsDecrypted changed{keys.room_id, {}};
            if (const auto again = self->rooms_.find(keys.room_id); again != self->rooms_.end())
                for (const auto& [event_id, before] : retried) {
                    // An event without an entry was not decrypted again by the refresh. One
                    // refused before and still refused compares equal and is left out; one that
                    // now opens, or whose sender is now confirmed, is reported.
                    const auto now = again->second->decryptions.find(event_id);
                    if (now != again->second->decryptions.end() && now->second.clear != before)
                        changed.event_ids.push_back(event_id);
                }
            if (changed.event_ids.empty())
                return;
            if (auto client = self->client_.lock())
                client->notifications().late_decryptions.publish(changed);
        });
}

} // namespace pomeli::mx
