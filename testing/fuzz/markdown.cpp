// What the user types, with the members it mentions, turned into a message's content: the
// body is the text unchanged, the formatted body is UTF-8 and carries no HTML the user typed,
// and only members that were mentioned are listed.
//
// Input: a byte for how many mentions (0 to 3), then the text and each mention's user ID and
// label, separated by zero bytes.
#include "matrix-client/src/core/utf8.hpp"
#include "testing/fuzz/fuzz_support.hpp"
#include "zidaru-zozado/src/outbox/message_content.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

using namespace pomeli;

namespace {

std::string_view next_field(std::string_view& rest) {
    const auto end = rest.find('\0');
    const auto field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [selector, rest] = fuzz::take_choice(data, size);
    // The composer hands over what Qt holds: always UTF-8.
    if (!mx::is_valid_utf8(rest))
        return 0;
    const auto text = next_field(rest);
    std::vector<engine::Mention> mentions;
    std::set<std::string> mentioned;
    for (unsigned i = 0; i < selector % 4u; ++i) {
        engine::Mention mention;
        mention.user_id = next_field(rest);
        mention.label = next_field(rest);
        mentioned.insert(mention.user_id);
        mentions.push_back(std::move(mention));
    }

    const auto content = engine::compose_text_content(text, mentions);
    FUZZ_CHECK(content.at("msgtype") == "m.text");
    FUZZ_CHECK(content.at("body") == text);
    if (const auto formatted = content.find("formatted_body"); formatted != content.end()) {
        const auto& html = formatted->get_ref<const std::string&>();
        FUZZ_CHECK(mx::is_valid_utf8(html));
        const auto folded = lowered(html);
        // Typed HTML is escaped: a tag the user wrote never opens in the formatted body.
        FUZZ_CHECK(folded.find("<script") == std::string::npos);
        FUZZ_CHECK(folded.find("<img") == std::string::npos);
        FUZZ_CHECK(folded.find("<iframe") == std::string::npos);
    }
    if (const auto listed = content.find("m.mentions"); listed != content.end()) {
        FUZZ_CHECK(listed->is_object());
        if (const auto users = listed->find("user_ids"); users != listed->end())
            for (const auto& user : *users)
                FUZZ_CHECK(mentioned.contains(user.get<std::string>()));
    }

    const auto queued = engine::parse_queued_content("m.room.message", content);
    FUZZ_CHECK(queued && queued->body == text && queued->plain_text);
    return 0;
}
