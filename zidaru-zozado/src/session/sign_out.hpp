// Signing a session out of its homeserver and wiping the account's store files.
#pragma once

#include "zidaru-zozado/src/session/account_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace pomeli::engine {

enum class SignOutOutcome : std::uint8_t {
    logout_failed = 0, // the client and the files stay
    wipe_failed = 7,   // the server forgot the session, the client is released, files are left
    done = 255,        // signed out, or there was no client
};

// Logs the session's token out (a server that no longer knows the token counts as done),
// wipes the store files and releases the client. The caller bounds it.
boost::asio::awaitable<SignOutOutcome> sign_out(AccountSession& session);

} // namespace pomeli::engine
