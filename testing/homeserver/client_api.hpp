// The client-server endpoints the fixture homeserver answers, grouped by area. Each area adds
// its routes to the router; a new area is a new file and one more line in add_client_api.
#pragma once

namespace pomeli::testing {

class Router;

// Server discovery and sessions: versions, login flows, password login, whoami, logout.
void add_session_routes(Router& router);

// Creating rooms, their state, sending events, joining, leaving and inviting.
void add_room_routes(Router& router);

// Simplified sliding sync with its extensions and long polling.
void add_sliding_sync_routes(Router& router);

// Global and room account data, tags and read receipts.
void add_account_data_routes(Router& router);

// The user's push rules, starting from the server's defaults.
void add_push_rule_routes(Router& router);

// Profiles and the media configuration.
void add_profile_routes(Router& router);

// Room history: paging through a room's events, single events and their context.
void add_history_routes(Router& router);

// Relations between events and the threads of a room.
void add_relation_routes(Router& router);

// Redacting events.
void add_redaction_routes(Router& router);

// Device keys (upload, query, claim, changes) and to-device messages.
void add_key_routes(Router& router);

// Cross-signing keys and the signatures users add to keys.
void add_cross_signing_routes(Router& router);

// The account's devices: listing, renaming and deleting them behind user-interactive auth.
void add_device_routes(Router& router);
// Server-side key backups: versions and the room keys in them.
void add_key_backup_routes(Router& router);

// The media repository: authenticated downloads and thumbnails, uploads.
void add_media_routes(Router& router);

// The public room directory and the user directory search.
void add_directory_routes(Router& router);

// Every area.
void add_client_api(Router& router);

} // namespace pomeli::testing
