// The fixture homeserver as a client sees it, through plain libcurl easy handles that trust
// its throwaway CA: each endpoint's answers, each scripted fault, certificates, connections.
#include "testing/homeserver/fixture_homeserver.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pomeli::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous: only a broken server would take this long, and no test measures time with it.
constexpr auto settle = 10s;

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

    json json_body() const { return json::parse(body, nullptr, false); }
};

// One client: an easy handle that keeps its connection between calls, as a real client would.
class Client {
  public:
    explicit Client(std::string ca_pem) : curl_(curl_easy_init()), ca_pem_(std::move(ca_pem)) {}

    Reply call(const std::string& base_url, const Call& call) {
        Reply reply;
        CURL* curl = curl_.get();
        curl_easy_reset(curl);
        const std::string url = base_url + call.path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_blob blob{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_COPY};
        if (!ca_pem_.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        if (call.body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(call.body->size()));
        }
        SlistPtr headers;
        auto add_header = [&](const std::string& line) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        for (const auto& line : call.headers)
            add_header(line);
        if (call.access_token)
            add_header("Authorization: Bearer " + *call.access_token);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Client::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
        if (call.abort_when) {
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Client::on_progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &call.abort_when);
        }
        reply.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

  private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        static_cast<Reply*>(user)->body.append(data, size * count);
        return size * count;
    }
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        std::string line(data, size * count);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t\r\n") + 1);
            static_cast<Reply*>(user)->headers[name] = value;
        }
        return size * count;
    }
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return (*static_cast<std::function<bool()>*>(user))() ? 1 : 0;
    }

    CurlPtr curl_;
    std::string ca_pem_;
};

class FixtureHomeserverTest : public ::testing::Test {
  protected:
    Reply call(const Call& c) { return client.call(server.base_url(), c); }

    FixtureHomeserver server;
    Client client{server.ca_pem()};
};

[[maybe_unused]] void expect_matrix_error(const Reply& reply, long status,
                                          std::string_view errcode) {
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, status) << reply.body;
    const auto body = reply.json_body();
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body.value("errcode", ""), errcode) << reply.body;
    EXPECT_TRUE(body.contains("error")) << reply.body;
}

TEST_F(FixtureHomeserverTest, VersionsAdvertiseSimplifiedSlidingSync) {
    const auto reply = call({.path = "/_matrix/client/versions"});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const auto body = reply.json_body();
    ASSERT_TRUE(body["versions"].is_array());
    EXPECT_FALSE(body["versions"].empty());
    EXPECT_EQ(body["unstable_features"]["org.matrix.simplified_msc3575"], json(true));
}

TEST_F(FixtureHomeserverTest, PasswordLoginGivesATokenThatWhoamiKnows) {
    const auto user_id = server.register_user("alice", "correct horse");
    const auto login =
        call({.method = "POST",
              .path = "/_matrix/client/v3/login",
              .body = json{{"type", "m.login.password"},
                           {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                           {"password", "correct horse"},
                           {"initial_device_display_name", "Portatile"}}
                          .dump()});
    ASSERT_EQ(login.status, 200) << login.body;
    const auto body = login.json_body();
    EXPECT_EQ(body["user_id"], user_id);
    const auto token = body["access_token"].get<std::string>();
    const auto device_id = body["device_id"].get<std::string>();
    const auto whoami = call({.path = "/_matrix/client/v3/account/whoami", .access_token = token});
    EXPECT_EQ(whoami.status, 200);
    EXPECT_EQ(whoami.json_body(), (json{{"user_id", user_id}, {"device_id", device_id}}));
}

} // namespace
} // namespace pomeli::testing
