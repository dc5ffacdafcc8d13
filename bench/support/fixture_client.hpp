// What the benchmarks against the fixture homeserver's process share: a client signed in there on
// SQLite stores in a directory of their own, and a room filled with plain messages.
#pragma once

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include "testing/run_awaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace pomeli::benchserver {

// A client on the stores in `dir`; a session those stores keep is already its own.
inline std::shared_ptr<mx::Client> client_on_stores(boost::asio::io_context& io,
                                                    boost::asio::thread_pool& pool,
                                                    std::shared_ptr<mx::HttpClient> http,
                                                    const std::string& url,
                                                    const std::filesystem::path& dir) {
    mx::ClientBuilder builder;
    builder.homeserver(*mx::parse_url(url + "/"))
        .http_client(std::move(http))
        .sqlite_stores(dir, mx::SecretBuffer::copy_of(std::string_view("secret")))
        .blocking_executor(pool.get_executor());
    auto client = testing::run_awaitable(io, builder.build());
    return client ? *client : nullptr;
}

// A client on fresh stores in `dir`, signed in as the fixture process's account.
inline std::shared_ptr<mx::Client> signed_in(boost::asio::io_context& io,
                                             boost::asio::thread_pool& pool,
                                             std::shared_ptr<mx::HttpClient> http,
                                             const std::string& url,
                                             const std::filesystem::path& dir) {
    auto client = client_on_stores(io, pool, std::move(http), url, dir);
    const auto password = mx::SecretBuffer::copy_of(std::string_view("password"));
    if (!client ||
        !testing::run_awaitable(
            io, client->login_password(*mx::UserId::parse("@alice:localhost"), password, "bench")))
        return nullptr;
    return client;
}

// A new private room holding `messages` text messages; its ID, or empty when a request failed.
inline std::string make_history(boost::asio::io_context& io, mx::Client& client, int messages) {
    const auto token = mx::SecretBuffer::copy_of(client.session()->access_token.bytes());
    mx::MatrixRequest create;
    create.method = "POST";
    create.path = {"_matrix", "client", "v3", "createRoom"};
    create.body = nlohmann::json{{"preset", "private_chat"}};
    auto created = testing::run_awaitable(
        io, mx::matrix_call(*client.http_client(), client.homeserver(), &token, create));
    if (!created || !created->contains("room_id"))
        return {};
    const std::string room_id = (*created)["room_id"];
    for (int i = 0; i < messages; ++i) {
        mx::MatrixRequest send;
        send.method = "PUT";
        send.path = {"_matrix",
                     "client",
                     "v3",
                     "rooms",
                     *mx::RoomId::parse(room_id),
                     "send",
                     "m.room.message",
                     mx::PathSegment::text("h" + std::to_string(i))};
        send.body = nlohmann::json{{"msgtype", "m.text"},
                                   {"body", "messaggio numero " + std::to_string(i) +
                                                " della cronologia, di lunghezza media"}};
        if (!testing::run_awaitable(
                io, mx::matrix_call(*client.http_client(), client.homeserver(), &token, send)))
            return {};
    }
    return room_id;
}

} // namespace pomeli::benchserver
