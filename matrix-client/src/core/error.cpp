// Reading the standard Matrix error body of a failed request.
#include "matrix-client/src/core/error.hpp"

#include "matrix-client/src/core/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace pomeli::mx {
namespace {

// Retry-After in its delay-seconds form; the HTTP-date form is not used by homeservers and
// is ignored rather than guessed at.
std::optional<std::int64_t> retry_after_header_ms(std::string_view value) {
    // `from_chars` skips no white space and the check below wants the whole text used up, so " 120
    // " must first become "120".
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (value.empty())
        return std::nullopt;
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The end check refuses "12abc" and "1.5", which would otherwise read as 12 and 1. A date
    // fails at its first letter. A minus sign is parsed, hence the separate test for negatives.
    if (ec != std::errc() || end != value.data() + value.size() || seconds < 0)
        return std::nullopt;
    // Keeps the multiplication from overflowing: the cap is 9223372036854775 seconds, and one
    // second more gives the same 9223372036854775000 ms. A number too large for 64 bits has
    // already been refused above, not capped.
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1000;
    return (seconds > max_seconds ? max_seconds : seconds) * 1000;
}

} // namespace

namespace {

// Flows whose stages are not all texts are left out: nobody can follow them.
std::optional<AuthChallenge> read_auth_challenge(const nlohmann::json& doc) {
    // A 401 without a `flows` array is an ordinary refusal, such as a rejected token, and yields
    // no challenge.
    const auto flows = doc.find("flows");
    if (flows == doc.end() || !flows->is_array())
        return std::nullopt;
    AuthChallenge challenge;
    if (auto it = doc.find("session"); it != doc.end() && it->is_string())
        challenge.session = it->get<std::string>();
    for (const auto& flow : *flows) {
        const auto stages = flow.is_object() ? flow.find("stages") : flow.end();
        // The order matters: `stages` is dereferenced only after the tests for an object and a
        // found key have passed.
        if (!flow.is_object() || stages == flow.end() || !stages->is_array())
            continue;
        std::vector<std::string> names;
        for (const auto& stage : *stages)
            if (stage.is_string())
                names.push_back(stage.get<std::string>());
        // Fewer names than stages means one wasn't text: two stages with one number among them
        // give 1 against 2, and the flow is dropped. An empty list gives 0 against 0 and stays, as
        // a flow with nothing to do.
        if (names.size() == stages->size())
            challenge.flows.push_back(std::move(names));
    }
    // Returned even when no flow was kept, so callers can't take a present challenge to mean that
    // `flows` has entries.
    return challenge;
}

} // namespace

Error error_from_response(int http_status, std::string_view body,
                          std::optional<std::string_view> retry_after_header) {
    // Status and detail are set before the body is looked at, so an HTML page or an empty body
    // still gives a usable error. Each body field is then read on its own, and one of the wrong
    // type is skipped without losing the others.
    Error e;
    e.kind = ErrorKind::http;
    e.http_status = http_status;
    e.detail = "HTTP status " + std::to_string(http_status);
    const auto parsed = parse_json_limited(body);
    if (parsed && parsed->is_object()) {
        const nlohmann::json& doc = *parsed;
        if (auto it = doc.find("errcode"); it != doc.end() && it->is_string())
            e.errcode = it->get<std::string>();
        if (auto it = doc.find("error"); it != doc.end() && it->is_string())
            e.error = it->get<std::string>();
        // An unsigned number beyond the signed 64-bit range turns negative in the conversion, so
        // the test for zero or more drops it too.
        if (auto it = doc.find("retry_after_ms");
            it != doc.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            e.retry_after_ms = it->get<std::int64_t>();
        if (auto it = doc.find("soft_logout"); it != doc.end() && it->is_boolean())
            e.soft_logout = it->get<bool>();
        if (http_status == 401)
            e.auth_challenge = read_auth_challenge(doc);
    }
    // Runs after the body so that the header wins: a body with 5000 and a header of "3" end as
    // 3000. A header that can't be read leaves the body's value in place.
    if (retry_after_header)
        if (auto ms = retry_after_header_ms(*retry_after_header))
            e.retry_after_ms = ms;
    return e;
}

// The switch has no `default`, so a compiler can warn when a new kind lacks a text. The results
// are string literals, so the view stays valid for good.
std::string_view to_string(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::invalid_input:
        return "invalid input";
    case ErrorKind::transport:
        return "transport failure";
    case ErrorKind::timeout:
        return "timed out";
    case ErrorKind::cancelled:
        return "cancelled";
    case ErrorKind::body_too_large:
        return "response body too large";
    case ErrorKind::http:
        return "HTTP error";
    case ErrorKind::bad_response:
        return "unusable response";
    case ErrorKind::wrong_secret:
        return "wrong store secret";
    case ErrorKind::store_damaged:
        return "store damaged";
    case ErrorKind::store_foreign:
        return "store foreign";
    case ErrorKind::store_newer_schema:
        return "store schema newer than this program";
    case ErrorKind::store_io:
        return "store input/output failure";
    case ErrorKind::crypto_unavailable:
        return "encryption not available";
    case ErrorKind::crypto_store:
        return "crypto store failure";
    case ErrorKind::olm:
        return "Olm failure";
    case ErrorKind::megolm:
        return "Megolm failure";
    case ErrorKind::decryption:
        return "decryption failure";
    case ErrorKind::signature:
        return "signature failure";
    case ErrorKind::no_secret_storage:
        return "no secret storage";
    case ErrorKind::secret_storage:
        return "secret storage failure";
    case ErrorKind::recovery_key:
        return "recovery key not accepted";
    case ErrorKind::key_backup:
        return "key backup unusable";
    }
    // Reached just by a value that is no named kind, for example one cast from a number.
    return "unknown";
}

// Each kind is listed on one side or the other, again without a `default`, so a new kind calls for
// a decision here. `crypto_store` counts as encryption, while the `store_` kinds and
// `wrong_secret` don't.
bool is_e2ee_error(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::crypto_unavailable:
    case ErrorKind::crypto_store:
    case ErrorKind::olm:
    case ErrorKind::megolm:
    case ErrorKind::decryption:
    case ErrorKind::signature:
    case ErrorKind::no_secret_storage:
    case ErrorKind::secret_storage:
    case ErrorKind::recovery_key:
    case ErrorKind::key_backup:
        return true;
    case ErrorKind::invalid_input:
    case ErrorKind::transport:
    case ErrorKind::timeout:
    case ErrorKind::cancelled:
    case ErrorKind::body_too_large:
    case ErrorKind::http:
    case ErrorKind::bad_response:
    case ErrorKind::wrong_secret:
    case ErrorKind::store_damaged:
    case ErrorKind::store_foreign:
    case ErrorKind::store_newer_schema:
    case ErrorKind::store_io:
        return false;
    }
    return false;
}

} // namespace pomeli::mx
