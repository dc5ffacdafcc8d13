// Least-recently-used by the order of the entries: a hit or a store moves an entry to the back,
// room is made from the front.
#include "zidaru-zozado/src/media/media_cache.hpp"

#include <algorithm>

namespace pomeli::engine {

std::optional<std::span<const std::uint8_t>> MediaCache::get(const MediaCacheKey& key) {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.key == key; });
    if (found == entries_.end())
        return std::nullopt;
    Entry entry = std::move(*found);
    entries_.erase(found);
    entries_.push_back(std::move(entry));
    return std::span<const std::uint8_t>(entries_.back().bytes);
}

void MediaCache::put(MediaCacheKey key, std::vector<std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > budget_)
        return;
    const auto same = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& entry) { return entry.key == key; });
    if (same != entries_.end()) {
        used_ -= same->bytes.size();
        entries_.erase(same);
    }
    while (used_ + bytes.size() > budget_) {
        used_ -= entries_.front().bytes.size();
        entries_.pop_front();
    }
    used_ += bytes.size();
    entries_.push_back({std::move(key), std::move(bytes)});
}

} // namespace pomeli::engine
