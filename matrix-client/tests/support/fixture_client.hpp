// A small HTTPS client for tests that talk to the fixture homeserver directly: plain libcurl
// easy handles that trust its throwaway CA, one connection kept between calls as a real client
// would, and the few Matrix calls the fixture's own tests repeat.
#pragma once

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::testing {

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

struct Call {
    std::string method = "GET";
    std::string path{};
    std::optional<std::string> body{};
    std::vector<std::string> headers{};
    std::optional<std::string> access_token{};
    long timeout_ms = 10000;
    // Returns true to abort the transfer; asked while it runs.
    std::function<bool()> abort_when{};
};

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // names in lower case

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }

    nlohmann::json json_body() const { return nlohmann::json::parse(body, nullptr, false); }
};

class HttpsClient {
  public:
    explicit HttpsClient(std::string ca_pem);
    Reply call(const std::string& base_url, const Call& call);

  private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CurlPtr curl_;
    std::string ca_pem_;
};

// A signed-in user of a fixture homeserver, and the calls the fixture's tests make as that user.
class FixtureHomeserver;
struct FixtureUser {
    std::string user_id;
    std::string access_token;
    std::string device_id;
};

class UserClient {
  public:
    // Registers the user on `server` and logs in with a new device.
    UserClient(FixtureHomeserver& server, const std::string& localpart,
               std::optional<std::string> device_id = std::nullopt);

    const FixtureUser& user() const { return user_; }
    const std::string& user_id() const { return user_.user_id; }

    Reply call(Call call);
    Reply get(const std::string& path);
    Reply put(const std::string& path, const nlohmann::json& body);
    Reply post(const std::string& path, const nlohmann::json& body);
    Reply del(const std::string& path);

    // createRoom with that body; the room ID (empty when refused).
    std::string create_room(const nlohmann::json& body);
    // A text message; its event ID.
    std::string send_text(const std::string& room_id, const std::string& text);
    // One sliding sync request; `pos` and `timeout` go in the query.
    Reply sync(const nlohmann::json& body, const std::optional<std::string>& pos = std::nullopt,
               std::optional<long> timeout_ms = std::nullopt);

  private:
    FixtureHomeserver& server_;
    HttpsClient client_;
    FixtureUser user_;
    int next_txn_ = 0;
};

// Percent-encodes a path segment (room and event IDs carry "!", "$", ":" and "#").
std::string segment(const std::string& text);

} // namespace pomeli::testing
