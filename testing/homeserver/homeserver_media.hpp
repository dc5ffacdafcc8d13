// The fixture homeserver's media repository: uploaded files by their media ID, and what a test
// puts there directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::testing {

struct HomeserverState;

struct StoredMedia {
    std::string content_type{};
    std::string bytes{};
    std::optional<std::string> filename{};
    // Created by the create endpoint and not uploaded yet: downloads answer 404 until then.
    bool pending = false;
    std::string owner{}; // the user who created it; only they may upload into a pending one
};

struct MediaData {
    std::map<std::string, StoredMedia, std::less<>> files; // by media ID
    std::uint64_t next_id = 0;
};

// Stores a file under a new media ID of this server; returns its "mxc://server/id".
std::string store_media(HomeserverState& state, std::string content_type, std::string bytes,
                        std::optional<std::string> filename = std::nullopt);

} // namespace pomeli::testing
