// The outbox's pending map and transaction identifiers.
#include "zidaru-zozado/src/outbox/outbox.hpp"

#include <sodium.h>

#include <array>

namespace pomeli::engine {

Outbox new_outbox(std::weak_ptr<mx::Client> client, std::uint64_t account_id,
                  boost::asio::any_io_executor runtime) {
    Outbox outbox;
    outbox.client = std::move(client);
    outbox.runtime = std::move(runtime);
    outbox.account_id = account_id;
    return outbox;
}

std::optional<std::pair<std::string, QueueHandle>>
find_pending_send(const PendingSends& pending, std::string_view transaction_id) {
    std::lock_guard lock(pending.mutex);
    // The map is keyed by the queue's transaction ID, so finding the desktop's takes a walk over
    // the entries. The pair holds copies, which stay valid after the lock is released and the
    // entry erased.
    for (const auto& [key, entry] : pending.by_key)
        if (entry.transaction_id == transaction_id)
            return std::pair(key, entry.send_handle);
    return std::nullopt;
}

std::size_t count_pending_sends(const Outbox& outbox) {
    std::lock_guard lock(outbox.pending->mutex);
    std::size_t count = outbox.pending->attachments_in_flight;
    // Adds 1 for an entry that has not failed: one attachment in flight and two entries, one of
    // them failed, give 2.
    for (const auto& [key, entry] : outbox.pending->by_key)
        count += !entry.failed;
    return count;
}

std::string new_transaction_id() {
    // Initialising is idempotent and thread-safe; randombytes_buf cannot fail after it.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // The low four bits stay random: 0xAB becomes 0x4B, so the 13th digit written is "4".
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    // The top two bits become 10, so the 17th digit is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // variant "10"
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const auto byte : bytes) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

} // namespace pomeli::engine
