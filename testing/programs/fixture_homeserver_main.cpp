// pomeli-fixture-homeserver: the fixture homeserver in a process of its own, for benchmarks that
// must not count the server's time and memory as the client's.
//
//     pomeli-fixture-homeserver --ca-dir DIR [--user LOCALPART] [--password PW] [--rooms N]
//                               [--messages M]
//
// Starts the server on loopback, writes its throwaway CA to DIR/ca.pem, registers the user
// (default "alice", password "password") with N named rooms (default 0), then prints two lines
// on stdout, the base URL and the CA file's path, and serves until stdin closes. With M above 0
// each room also holds M messages of the user's, so that a room list shows every room rather
// than hiding it as empty.
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Options {
    std::filesystem::path ca_dir;
    std::string user = "alice";
    std::string password = "password";
    std::size_t rooms = 0;
    std::size_t messages = 0;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string_view value = argv[++i];
        if (name == "--ca-dir") {
            options.ca_dir = value;
        } else if (name == "--user") {
            options.user = value;
        } else if (name == "--password") {
            options.password = value;
        } else if (name == "--rooms" || name == "--messages") {
            std::size_t& count = name == "--rooms" ? options.rooms : options.messages;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), count);
            if (error != std::errc() || end != value.data() + value.size())
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (options.ca_dir.empty())
        return std::nullopt;
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: pomeli-fixture-homeserver --ca-dir DIR [--user LOCALPART] "
                     "[--password PW] [--rooms N] [--messages M]\n";
        return 2;
    }
    try {
        pomeli::testing::FixtureHomeserver server;
        server.with_state([&](pomeli::testing::HomeserverState& state) {
            const auto user_id = state.register_user(options->user, options->password);
            pomeli::testing::AccountBuilder builder(state, user_id);
            if (options->messages == 0) {
                builder.named_rooms(options->rooms);
                return;
            }
            for (std::size_t i = 1; i <= options->rooms; ++i)
                builder.named_room("Stanza " + std::to_string(i), {}, options->messages);
        });
        std::filesystem::create_directories(options->ca_dir);
        const auto ca_path = options->ca_dir / "ca.pem";
        {
            std::ofstream out(ca_path, std::ios::binary | std::ios::trunc);
            out << server.ca_pem();
            if (!out.flush())
                throw std::runtime_error("cannot write " + ca_path.string());
        }
        std::cout << server.base_url() << '\n' << ca_path.string() << std::endl;
        // Serves on its own thread until whoever started it closes our stdin.
        for (std::string line; std::getline(std::cin, line);) {
        }
    } catch (const std::exception& failure) {
        std::cerr << "pomeli-fixture-homeserver: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
