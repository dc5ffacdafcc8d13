// A small HTTPS client for the fixture homeserver's tests.
#include "matrix-client/tests/support/fixture_client.hpp"

#include "matrix-client/src/core/characters.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"

#include <stdexcept>

namespace pomeli::testing {

// Sends HTTPS requests over one reused libcurl handle and gathers each answer in a Reply.
// HttpsClient::call sets the handle up from a Call, and the static callbacks fill the Reply, or
// ask whether to abort, through raw pointers while the transfer runs. UserClient sits on top: its
// constructor registers a user and logs in, and its own call adds that user's token to what the
// shorter methods send. segment escapes the IDs and positions that go into URLs.
HttpsClient::HttpsClient(std::string ca_pem)
    : curl_(curl_easy_init()), ca_pem_(std::move(ca_pem)) {}

// Blocks until the transfer ends. A transport failure does not throw: it shows in the reply's
// code, and the status stays 0 when no response came.
Reply HttpsClient::call(const std::string& base_url, const Call& call) {
    Reply reply;
    CURL* curl = curl_.get();
    // Drops the previous call's options, among them pointers to its locals, so no body or abort
    // callback carries over. Live connections survive a reset, which is what lets the next call
    // reuse one.
    curl_easy_reset(curl);
    const std::string url = base_url + call.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // libcurl copies the PEM. With an empty PEM the option stays unset and libcurl's default trust
    // store applies.
    curl_blob blob{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_COPY};
    if (!ca_pem_.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Setting a body makes libcurl send a POST; this replaces the method word, so a PUT with a
    // body goes out as PUT.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.body) {
        // libcurl keeps this pointer without copying, so the caller's Call must live until the
        // transfer ends. The explicit size lets a body hold NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call.body->size()));
    }
    SlistPtr headers;
    auto add_header = [&](const std::string& line) {
        // Ownership is released first because resetting a unique_ptr to the pointer it already
        // holds would free the list; appending returns the same head after the first line.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& line : call.headers)
        add_header(line);
    if (call.access_token)
        add_header("Authorization: Bearer " + *call.access_token);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpsClient::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpsClient::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    if (call.abort_when) {
        // libcurl does not call the progress callback while NOPROGRESS has its default of 1.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpsClient::on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &call.abort_when);
    }
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// Runs once per chunk, so the body is appended to. Returning less than was given would make
// libcurl fail the transfer.
std::size_t HttpsClient::on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
}
// Gets one line at a time. "Content-Type: text/plain" is stored under "content-type"; the status
// line and the closing blank line have no colon and are skipped. A repeated name keeps its last
// value.
std::size_t HttpsClient::on_header(char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = mx::ascii_lower(c);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a value of only line-end characters the search gives npos, and npos + 1 wraps to 0,
        // so everything is erased.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        static_cast<Reply*>(user)->headers[name] = value;
    }
    return size * count;
}
// A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK in the reply's code.
int HttpsClient::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<std::function<bool()>*>(user))() ? 1 : 0;
}

UserClient::UserClient(FixtureHomeserver& server, const std::string& localpart,
                       std::optional<std::string> device_id)
    : server_(server), client_(server.ca_pem()) {
    server.register_user(localpart, "password of " + localpart);
    nlohmann::json body = {{"type", "m.login.password"},
                           {"identifier", {{"type", "m.id.user"}, {"user", localpart}}},
                           {"password", "password of " + localpart}};
    if (device_id)
        body["device_id"] = *device_id;
    // Goes through client_ directly, since there is no token to add yet. A body that is not JSON
    // parses to a discarded value, which is no object, so it throws as well.
    const auto reply =
        client_.call(server.base_url(),
                     {.method = "POST", .path = "/_matrix/client/v3/login", .body = body.dump()});
    const auto answer = reply.json_body();
    if (reply.status != 200 || !answer.is_object())
        throw std::runtime_error("fixture login failed: " + reply.body);
    user_ = {answer["user_id"], answer["access_token"], answer["device_id"]};
}

// A token set by the caller wins, so a test can send a request with another one.
Reply UserClient::call(Call call) {
    if (!call.access_token)
        call.access_token = user_.access_token;
    return client_.call(server_.base_url(), call);
}

Reply UserClient::get(const std::string& path) {
    return call({.path = path});
}

Reply UserClient::put(const std::string& path, const nlohmann::json& body) {
    return call({.method = "PUT", .path = path, .body = body.dump()});
}

Reply UserClient::post(const std::string& path, const nlohmann::json& body) {
    return call({.method = "POST", .path = path, .body = body.dump()});
}

Reply UserClient::del(const std::string& path) {
    return call({.method = "DELETE", .path = path});
}

std::string UserClient::create_room(const nlohmann::json& body) {
    const auto reply = post("/_matrix/client/v3/createRoom", body);
    const auto answer = reply.json_body();
    if (reply.status != 200 || !answer.contains("room_id"))
        return {};
    return answer["room_id"];
}

std::string UserClient::send_text(const std::string& room_id, const std::string& text) {
    // Counts up from txn1 for each UserClient, because a homeserver takes a repeated transaction
    // ID from one device as a resend and answers with the first event.
    const auto reply = put("/_matrix/client/v3/rooms/" + segment(room_id) +
                               "/send/m.room.message/txn" + std::to_string(++next_txn_),
                           {{"msgtype", "m.text"}, {"body", text}});
    const auto answer = reply.json_body();
    if (reply.status != 200 || !answer.contains("event_id"))
        return {};
    return answer["event_id"];
}

Reply UserClient::sync(const nlohmann::json& body, const std::optional<std::string>& pos,
                       std::optional<long> timeout_ms) {
    std::string path = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";
    // The first parameter present takes "?", a second one "&": pos 5 with timeout 30000 gives
    // "?pos=5&timeout=30000", the timeout alone "?timeout=30000".
    std::string separator = "?";
    if (pos) {
        path += separator + "pos=" + segment(*pos);
        separator = "&";
    }
    if (timeout_ms)
        path += separator + "timeout=" + std::to_string(*timeout_ms);
    Call request{.method = "POST", .path = path, .body = body.dump()};
    // The server may hold the request for the whole timeout, so the local limit is 10 seconds
    // longer: 30000 becomes 40000.
    if (timeout_ms)
        request.timeout_ms = *timeout_ms + 10000;
    return call(std::move(request));
}

std::string segment(const std::string& text) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned so that those from 0x80 up do not turn into negative indexes. ":"
    // is 0x3A, which gives digits 3 and A, so "!a:b" becomes "%21a%3Ab".
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

} // namespace pomeli::testing
