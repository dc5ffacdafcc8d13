// The command-line forms: the default sign-in, the default profile root, the usage text each
// wrong command line gets, and the demonstration's own option.
#include "dezazo-rurodir/src/app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli {
namespace {

// The default profile root comes from the second directory, as "/d/pomeli" plus "/profile". The
// three differ, so taking the wrong one would show in the result.
const ProfileDirs dirs{"/c/pomeli", "/d/pomeli", "/k/pomeli"};

// Turns each outcome into one string, so a single table can hold accepted forms and error texts
// alike. With the two other alternatives returned early, the arguments are what is left.
std::string describe(const ParseOutcome<SignInArgs>& outcome) {
    if (std::holds_alternative<NotThisForm>(outcome))
        return "not this form";
    if (const auto* error = std::get_if<UsageError>(&outcome))
        return std::string(error->text);
    const auto& args = std::get<SignInArgs>(outcome);
    return "signin " + args.profile_root + (args.ca_file ? " ca " + *args.ca_file : "");
}

std::string describe(const ParseOutcome<RestoreArgs>& outcome) {
    if (std::holds_alternative<NotThisForm>(outcome))
        return "not this form";
    if (const auto* error = std::get_if<UsageError>(&outcome))
        return std::string(error->text);
    const auto& args = std::get<RestoreArgs>(outcome);
    // The ID is printed from its parsed number, so "007" and "+7" both show as 7.
    return "restore " + args.store_root + " " + std::to_string(args.account_id) +
           (args.ca_file ? " ca " + *args.ca_file : "");
}

// What the program entry makes of a command line with the program directories known: the
// sign-in form when it claims the list, else the restore form's answer.
std::string dispatch(const ArgumentList& given) {
    // Turns an empty command line into a bare "--signin". It must run before the next step, which
    // leaves an empty list as it is and would insert no root.
    auto args = default_args(given);
    args = default_profile_args(args, dirs);
    const auto signin = parse_signin_args(args);
    // A usage error from the sign-in parser is final. Only a list it does not claim goes on to the
    // restore parser, which therefore also answers for unknown options.
    if (!std::holds_alternative<NotThisForm>(signin))
        return describe(signin);
    return describe(parse_restore_args(args));
}

TEST(CommandLineTest, EveryFormAndItsUsageText) {
    struct Case {
        const char* name;
        ArgumentList args;
        std::string want;
    };
    // The largest unsigned 64-bit number, 2^64 - 1, written as text because the arguments are
    // text.
    const std::string max = "18446744073709551615";
    // For "--signin --ca-file /etc/ca.pem" the root is inserted second, giving the full
    // four-element form. "--signin --install-desktop-entry" gets no insertion: the option is read
    // as a root, is not absolute, and so yields the path text. An ID of twenty nines has as many
    // digits as the largest valid one, so a check by length would not catch it. With both a bad ID
    // and a relative path, the ID's text wins.
    const Case cases[] = {
        {"empty is the default profile's sign-in", {}, "signin /d/pomeli/profile"},
        {"bare signin", {"--signin"}, "signin /d/pomeli/profile"},
        {"default profile with a trust root",
         {"--signin", "--ca-file", "/etc/ca.pem"},
         "signin /d/pomeli/profile ca /etc/ca.pem"},
        {"ca-file without its file", {"--signin", "--ca-file"}, std::string(signin_usage_text)},
        {"extra after the trust root",
         {"--signin", "--ca-file", "/a.pem", "extra"},
         std::string(signin_usage_text)},
        {"explicit root", {"--signin", "/p"}, "signin /p"},
        {"explicit root and trust root",
         {"--signin", "/p", "--ca-file", "/a.pem"},
         "signin /p ca /a.pem"},
        {"relative root", {"--signin", "relative/dir"}, std::string(signin_paths_text)},
        {"relative trust root",
         {"--signin", "/p", "--ca-file", "ca.pem"},
         std::string(signin_paths_text)},
        {"empty root", {"--signin", ""}, std::string(signin_paths_text)},
        {"misspelt ca-file",
         {"--signin", "/p", "--cafile", "/a.pem"},
         std::string(signin_usage_text)},
        {"three elements", {"--signin", "/p", "--ca-file"}, std::string(signin_usage_text)},
        {"desktop entry option only counts first",
         {"--signin", "--install-desktop-entry"},
         std::string(signin_paths_text)},
        {"signin joined to its root", {"--signin=/p"}, std::string(restore_usage_text)},
        {"unknown option", {"--help"}, std::string(restore_usage_text)},
        {"restore alone", {"--restore"}, std::string(restore_usage_text)},
        {"restore", {"--restore", "/s", "5"}, "restore /s 5"},
        {"restore with a plus", {"--restore", "/s", "+7"}, "restore /s 7"},
        {"restore with leading zeros", {"--restore", "/s", "007"}, "restore /s 7"},
        {"restore with the largest ID", {"--restore", "/s", max}, "restore /s " + max},
        {"restore with a trust root",
         {"--restore", "/s", "5", "--ca-file", "/a.pem"},
         "restore /s 5 ca /a.pem"},
        {"negative ID", {"--restore", "/s", "-7"}, std::string(invalid_account_id_text)},
        {"ID with letters", {"--restore", "/s", "7x"}, std::string(invalid_account_id_text)},
        {"empty ID", {"--restore", "/s", ""}, std::string(invalid_account_id_text)},
        {"sign alone", {"--restore", "/s", "+"}, std::string(invalid_account_id_text)},
        {"two signs", {"--restore", "/s", "++1"}, std::string(invalid_account_id_text)},
        {"ID one past the largest",
         {"--restore", "/s", "18446744073709551616"},
         std::string(invalid_account_id_text)},
        {"ID far past the largest",
         {"--restore", "/s", "99999999999999999999"},
         std::string(invalid_account_id_text)},
        {"ID checked before the path",
         {"--restore", "rel", "x"},
         std::string(invalid_account_id_text)},
        {"relative store root", {"--restore", "rel", "5"}, std::string(restore_paths_text)},
        {"relative trust root on restore",
         {"--restore", "/s", "5", "--ca-file", "a.pem"},
         std::string(restore_paths_text)},
        {"other restore option",
         {"--restore", "/s", "5", "--ca", "/x"},
         std::string(unsupported_restore_option_text)},
        {"restore ca-file without its file",
         {"--restore", "/s", "5", "--ca-file"},
         std::string(restore_usage_text)},
        {"restore with six elements",
         {"--restore", "/s", "5", "--ca-file", "/a", "b"},
         std::string(restore_usage_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dispatch(c.args), c.want);
    }
}

TEST(CommandLineTest, WithoutProgramDirectoriesABareSignInEndsWithTheUsageText) {
    // The entry skips the default profile when the directories are unknown.
    EXPECT_EQ(describe(parse_signin_args(default_args({}))), signin_usage_text);
}

TEST(CommandLineTest, DefaultProfileRootIsInsertedOnlyForTheDefaultForms) {
    // The root goes in even though the trust root's file is absent. That leaves three elements,
    // which the parser then refuses with the usage text.
    EXPECT_EQ(default_profile_args({"--signin", "--ca-file"}, dirs),
              (ArgumentList{"--signin", "/d/pomeli/profile", "--ca-file"}));
    EXPECT_EQ(default_profile_args({"--signin", "/p"}, dirs), (ArgumentList{"--signin", "/p"}));
    EXPECT_EQ(default_profile_args({"--restore"}, dirs), (ArgumentList{"--restore"}));
    // Filling an empty list is the task of `default_args`, not of this function.
    EXPECT_EQ(default_profile_args({}, dirs), ArgumentList{});
    EXPECT_EQ(default_args({"--demo"}), (ArgumentList{"--demo"}));

    // A directory that already ends in a slash must not give "/d//profile".
    const ProfileDirs trailing{"/c/", "/d/", "/k/"};
    EXPECT_EQ(default_profile_args({"--signin"}, trailing),
              (ArgumentList{"--signin", "/d/profile"}));
}

TEST(CommandLineTest, DefaultProfileRootShowsBrokenBytesAsReplacementCharacters) {
    // The byte 0xFF cannot occur in UTF-8. It becomes the three bytes EF BF BD, the replacement
    // character U+FFFD, so the resulting argument is valid text.
    const ProfileDirs broken{"/c", "/d\xff", "/k"};
    EXPECT_EQ(default_profile_args({"--signin"}, broken),
              (ArgumentList{"--signin", "/d\xEF\xBF\xBD/profile"}));
}

TEST(CommandLineTest, DemoOptionOnlyAlone) {
    EXPECT_TRUE(std::holds_alternative<DemoArgs>(parse_demo_args({"--demo"})));
    // An empty list is left unclaimed so that it can still become the default sign-in.
    EXPECT_TRUE(std::holds_alternative<NotThisForm>(parse_demo_args({})));
    EXPECT_TRUE(std::holds_alternative<NotThisForm>(parse_demo_args({"--signin"})));
    // The option counts only in first place; after "--signin" it is an ordinary argument.
    EXPECT_TRUE(std::holds_alternative<NotThisForm>(parse_demo_args({"--signin", "--demo"})));
    // The first element already claims the form, so an extra argument is a usage error and is not
    // passed on to the other parsers.
    const auto extra = parse_demo_args({"--demo", "/p"});
    ASSERT_TRUE(std::holds_alternative<UsageError>(extra));
    EXPECT_EQ(std::get<UsageError>(extra).text, "Use --demo");
    // Unclaimed, "--demo" would be an unknown option to the restore parser.
    EXPECT_EQ(describe(parse_restore_args({"--demo"})), restore_usage_text);
}

TEST(CommandLineTest, ArgumentsThatAreNotUtf8AreRefused) {
    // C3 A0 is a complete two-byte sequence, the letter à, so text beyond ASCII passes unchanged.
    // The program name in front is dropped.
    const char* good[] = {"pomeli", "--signin", "/p\xC3\xA0"};
    EXPECT_EQ(argument_list(3, good), (ArgumentList{"--signin", "/p\xC3\xA0"}));
    const char* none[] = {"pomeli"};
    EXPECT_EQ(argument_list(1, none), ArgumentList{});
    // C3 announces one more byte, but the string ends there, so the sequence is incomplete and the
    // whole list is refused.
    const char* bad[] = {"pomeli", "--signin", "/p\xC3"};
    const auto refused = argument_list(3, bad);
    // Must be fatal: reading `error()` from a result that holds a value is undefined.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, argument_encoding_text);
}

} // namespace
} // namespace pomeli
