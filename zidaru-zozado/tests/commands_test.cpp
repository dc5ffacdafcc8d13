// The texts a message action may carry, and the kind codes of message actions.
#include "zidaru-zozado/src/channel/commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli::engine {
namespace {

TEST(CommandTextTest, BlankOrOversizedTextsAreNeverSent) {
    struct Case {
        std::string_view name;
        std::string text;
        bool want;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"only white space", " \t\n ", false},
        {"one letter", "a", true},
        {"emoji reaction", "\xF0\x9F\x91\x8D", true},
        {"exactly the limit", std::string(32768, 'x'), true},
        {"one byte over", std::string(32769, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(command_text_acceptable(c.text), c.want);
    }
}

TEST(MessageActionTest, KindCodesFollowReplyEditReactionRedaction) {
    // The code is what the message-action table records, so its values are fixed.
    EXPECT_EQ(message_action_code(message_action::Reply{"x"}), MessageActionCode::reply);
    EXPECT_EQ(message_action_code(message_action::Edit{"x"}), MessageActionCode::edit);
    EXPECT_EQ(message_action_code(message_action::Reaction{"x"}), MessageActionCode::reaction);
    EXPECT_EQ(message_action_code(message_action::Redaction{}), MessageActionCode::redaction);
    EXPECT_EQ(static_cast<int>(MessageActionCode::reply), 0);
    EXPECT_EQ(static_cast<int>(MessageActionCode::edit), 1);
    EXPECT_EQ(static_cast<int>(MessageActionCode::reaction), 2);
    EXPECT_EQ(static_cast<int>(MessageActionCode::redaction), 3);
}

} // namespace
} // namespace pomeli::engine
