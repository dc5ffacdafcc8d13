// The command-line grammar: the default that turns an empty command line into a sign-in with
// the default profile, and the parsers of the sign-in, restore and demonstration forms with
// their fixed usage texts. None of them touches the file system, the environment or the
// terminal; the program entry owns the exit statuses.
//
// The program entry uses them in this order:
//  1. a first argument exactly "--install-desktop-entry" runs the desktop-entry mode, and
//     nothing below is used;
//  2. `parse_demo_args` on the arguments as given: "--demo" alone runs the offline
//     demonstration (no account is started). It is an option of its own because an empty
//     command line means the sign-in of the default profile, so no other command line could
//     reach the demonstration;
//  3. `default_args`; for the default-profile forms, when `profile_dirs` succeeds, the
//     directory and catalog preparation and then `default_profile_args`;
//  4. `parse_signin_args`, and only when that answers `NotThisForm`, `parse_restore_args` on
//     the same list: its usage text is also the answer to any unknown option.
// A usage error is written on standard error as its text and a line feed, with exit status 2.
#pragma once

#include "dezazo-rurodir/src/app/program_dirs.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli {

// The process arguments without the program name.
using ArgumentList = std::vector<std::string>;

struct SignInArgs {
    std::string profile_root;
    std::optional<std::string> ca_file;
};

struct RestoreArgs {
    std::string store_root;
    std::optional<std::string> ca_file;
    std::uint64_t account_id = 0;
};

// The offline demonstration takes no arguments of its own.
struct DemoArgs {};

// The list is addressed to another parser.
struct NotThisForm {};

// One of the fixed texts below, never formatted.
struct UsageError {
    std::string_view text;
};

template <class Args> using ParseOutcome = std::variant<NotThisForm, Args, UsageError>;

inline constexpr std::string_view signin_usage_text =
    "Use --signin ABSOLUTE_PROFILE_ROOT [--ca-file ABSOLUTE_PEM]";
inline constexpr std::string_view signin_paths_text = "Sign-in paths must be absolute";
inline constexpr std::string_view restore_usage_text =
    "Use --restore ABSOLUTE_STORE_ROOT ACCOUNT_ID [--ca-file ABSOLUTE_PEM]";
inline constexpr std::string_view invalid_account_id_text = "Invalid local account ID";
inline constexpr std::string_view unsupported_restore_option_text = "Unsupported restore option";
inline constexpr std::string_view restore_paths_text = "Restore paths must be absolute";
inline constexpr std::string_view demo_usage_text = "Use --demo";
inline constexpr std::string_view argument_encoding_text = "Arguments must be valid UTF-8";

// The grammar is defined over text: an argument that is not valid UTF-8 is refused as a
// usage error (`argument_encoding_text`) rather than shown or used in a mangled form.
std::expected<ArgumentList, UsageError> argument_list(int argc, const char* const* argv);

// An empty list becomes "--signin"; any other list is returned unchanged.
ArgumentList default_args(const ArgumentList& args);

// "--signin" alone, or followed by "--ca-file" and whatever comes after it, gets the default
// profile root (the data directory joined with "profile") inserted after "--signin".
ArgumentList default_profile_args(const ArgumentList& args, const ProfileDirs& dirs);

ParseOutcome<SignInArgs> parse_signin_args(const ArgumentList& args);
ParseOutcome<RestoreArgs> parse_restore_args(const ArgumentList& args);
// "--demo" alone; "--demo" followed by anything gives `demo_usage_text`.
ParseOutcome<DemoArgs> parse_demo_args(const ArgumentList& args);

} // namespace pomeli
