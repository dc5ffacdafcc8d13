// Web addresses in row texts: finding them, the process-wide link instances that name a drawn
// link, and the confirmation that must be given before an address is handed to the desktop.
#pragma once

#include "dezazo-rurodir/src/timeline/history.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

struct LinkSpan {
    std::string address; // the normalized address
    std::uint64_t start = 0;
    std::uint64_t end = 0; // exclusive

    friend bool operator==(const LinkSpan&, const LinkSpan&) = default;
};

struct LinkInstance {
    RowIdentity owner;
    std::string text; // the row text the link was found in
    std::string address;
    std::uint64_t id = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const LinkInstance&, const LinkInstance&) = default;
};

struct LinkConfirmation {
    LinkInstance link;
    std::uint64_t id = 0;

    friend bool operator==(const LinkConfirmation&, const LinkConfirmation&) = default;
};

// Each row's link instances, in text order.
using LinkRegistry = std::map<RowIdentity, std::vector<LinkInstance>>;

// The longest candidate taken for an address.
inline constexpr std::size_t max_link_candidate = 4096;

std::vector<LinkSpan> find_links(std::string_view text);
std::optional<std::string> parse_link_candidate(std::string_view candidate);

std::vector<LinkInstance> make_link_instances(const RowIdentity& owner, std::string_view text,
                                              const std::vector<LinkSpan>& spans);
std::vector<LinkInstance> row_link_instances(LinkRegistry& registry, const RowIdentity& owner,
                                             std::string_view text);
// Also drops every other row's instances when the link is found: after a link action only the
// acting row's links stay valid.
bool link_is_registered(LinkRegistry& registry, const LinkInstance& link);

bool request_link_confirmation(std::optional<LinkConfirmation>& cell, const LinkInstance& link);
bool cancel_link_confirmation(std::optional<LinkConfirmation>& cell,
                              const LinkConfirmation& captured, LinkRegistry& registry);
std::optional<std::string> confirm_link(std::optional<LinkConfirmation>& cell,
                                        const LinkConfirmation& captured, LinkRegistry& registry);
bool take_link_request(std::optional<LinkInstance>& menu, LinkRegistry& registry,
                       std::optional<LinkConfirmation>& cell);

} // namespace pomeli
