// The extensions of a simplified sliding sync answer: to-device messages, end-to-end encryption
// counts and device list changes, account data, receipts and typing. Each adds its member to
// `extensions` only when it has something to say.
#pragma once

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/sliding_sync_request.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::testing {

// What every extension reads: the server, the asking session, its request, and what the
// connection's `pos` already acknowledged (null on a first request).
struct ExtensionInputs {
    HomeserverState& state;
    const Session& session;
    const SyncRequest& request;
    const SyncSnapshot* base;
    UserData& user;
};

// A room in an extension's scope, and where its data starts for this answer: nothing for a room
// the answer sends whole, else the stream position the connection last saw it at.
struct ScopedRoom {
    const Room* room;
    std::optional<std::uint64_t> since;
};

// Also confirms what the request's `since` acknowledged, dropping it from the device's queue.
void add_to_device_extension(nlohmann::json& extensions, const ExtensionInputs& in);
void add_e2ee_extension(nlohmann::json& extensions, const ExtensionInputs& in);
void add_account_data_extension(nlohmann::json& extensions, const ExtensionInputs& in,
                                const std::vector<ScopedRoom>& rooms);
void add_receipts_extension(nlohmann::json& extensions, const ExtensionInputs& in,
                            const std::vector<ScopedRoom>& rooms);
void add_typing_extension(nlohmann::json& extensions, const ExtensionInputs& in,
                          const std::vector<ScopedRoom>& rooms);

} // namespace pomeli::testing
