// The one failure type of the Matrix client library: what went wrong, and when the server
// answered, its status, `errcode`, `error` text and the delay it asked for before a retry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

enum class ErrorKind : std::uint8_t {
    invalid_input,  // a value given to the library broke its rules; nothing was sent
    transport,      // no answer: connection, TLS, or a response that broke off
    timeout,        // the request's time limit passed
    cancelled,      // the caller cancelled the request
    body_too_large, // the response body passed the request's cap while it arrived
    http,           // the server answered with a status outside 200 to 299
    bad_response,   // a 2xx answer whose body is not what the API defines
    // Local stores. None of these leaves a file changed.
    wrong_secret,  // the store secret does not open the store's cipher export
    store_damaged, // not a readable SQLite file, or its meta table or cipher export is malformed
    store_foreign, // a SQLite file that is not one of ours, or holds another cipher export
    store_newer_schema, // written by a newer schema version than this program knows
    store_io,           // any other SQLite or file failure
    // End-to-end encryption. A send that fails with one of these sent nothing in the clear.
    crypto_unavailable, // no encryption machine, or the room's encryption is not known yet
    crypto_store,       // the crypto store could not keep or give back a key or session
    olm,                // an Olm operation failed (account, session, to-device message)
    megolm,             // a Megolm operation failed (group session, encryption, room key)
    decryption,         // an event could not be decrypted or did not pass its checks
    signature,          // a signature was missing or did not verify
    // Key recovery.
    no_secret_storage, // the account has no default secret storage key
    secret_storage,    // a secret or key description is missing, damaged or of another algorithm
    recovery_key,      // the recovery key or passphrase does not open the secret storage
    key_backup,        // no key backup, or one this client cannot use or does not trust
};

// A user-interactive authentication challenge: a 401 answer that names the flows of stages the
// server accepts and the session a next attempt must carry.
struct AuthChallenge {
    std::vector<std::vector<std::string>> flows;
    std::string session;
};

struct Error {
    ErrorKind kind = ErrorKind::transport;
    int http_status = 0; // 0 when no response head arrived
    std::string errcode; // the server's `errcode`, empty when it sent none
    std::string error;   // the server's `error` text, empty when it sent none
    std::optional<std::int64_t> retry_after_ms;
    bool soft_logout = false; // with M_UNKNOWN_TOKEN: the device stays, a new login resumes it
    std::optional<AuthChallenge> auth_challenge; // a 401 that asks for authentication
    std::string detail; // our own description, for logs; never holds a secret
    // No byte of the request left: its connection or TLS handshake failed first, so the server
    // provably did not act on it.
    bool never_sent = false;

    static Error make(ErrorKind kind, std::string detail) {
        Error e;
        e.kind = kind;
        e.detail = std::move(detail);
        return e;
    }
};

// The failure for an answer with a status outside 200 to 299: the standard error body's
// `errcode`, `error`, `retry_after_ms` and `soft_logout` when the body has them, and the
// Retry-After header's delay (whole seconds), which wins over the body's when both are present.
Error error_from_response(int http_status, std::string_view body,
                          std::optional<std::string_view> retry_after_header);

std::string_view to_string(ErrorKind kind);

// The kinds a send reports as a failure of end-to-end encryption rather than of the network or
// the server.
bool is_e2ee_error(ErrorKind kind);

} // namespace pomeli::mx
