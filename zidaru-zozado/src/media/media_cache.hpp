// The media loop's memory of downloaded image files, so that a picture shown again is not
// downloaded again. It holds the files as they came (never pixels), at most 8 MiB of them,
// dropping the least recently used first, and lives only as long as the loop.
#pragma once

#include "matrix-domain/src/room_key.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pomeli::engine {

enum class CachedMediaKind : std::uint8_t {
    thumbnail = 0, // the server-made preview thumbnail of an image message
    full = 1,      // the whole image file
};

struct MediaCacheKey {
    domain::RoomKey room;
    std::string event_id;
    CachedMediaKind kind = CachedMediaKind::full;

    friend bool operator==(const MediaCacheKey&, const MediaCacheKey&) = default;
};

inline constexpr std::uint64_t media_cache_budget = 8 * 1024 * 1024;

class MediaCache {
  public:
    explicit MediaCache(std::uint64_t budget = media_cache_budget) : budget_(budget) {}

    // The bytes under `key`, which become the most recently used; valid until the cache is next
    // changed, so copy them out first.
    std::optional<std::span<const std::uint8_t>> get(const MediaCacheKey& key);
    // Stores the bytes as the most recently used entry, replacing any under the same key and
    // dropping the oldest entries until they fit. Empty values and values over the budget are
    // not stored and leave the cache as it was.
    void put(MediaCacheKey key, std::vector<std::uint8_t> bytes);

    std::uint64_t used() const { return used_; }
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        MediaCacheKey key;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<Entry> entries_; // oldest first
    std::uint64_t budget_;
    std::uint64_t used_ = 0;
};

} // namespace pomeli::engine
