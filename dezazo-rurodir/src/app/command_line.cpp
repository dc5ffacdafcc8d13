// The command-line forms, checked in the order that decides which usage text a wrong command
// line gets.
#include "dezazo-rurodir/src/app/command_line.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <limits>

namespace pomeli {
namespace {

// Turns the process arguments into a checked list, fills in the defaults, and parses the list into
// one of three forms. Each parser answers with parsed arguments, a usage error, or NotThisForm
// when the list is not its own. The default functions must run before parse_signin_args, which
// demands an explicit profile root. Nothing is kept between calls.
constexpr std::string_view signin_option = "--signin";
constexpr std::string_view restore_option = "--restore";
constexpr std::string_view ca_file_option = "--ca-file";
constexpr std::string_view demo_option = "--demo";

bool is_absolute_text(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// Decimal with at most one leading "+"; nothing for anything else or past the 64-bit range.
std::optional<std::uint64_t> parse_account_id(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. The largest ID is 18446744073709551615:
        // with value 1844674407370955161, a last digit 5 gives the limit 1844674407370955161 and
        // passes, while 6 gives 1844674407370955160 and is refused.
        if (value > (largest - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::expected<ArgumentList, UsageError> argument_list(int argc, const char* const* argv) {
    ArgumentList args;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (!mx::is_valid_utf8(arg))
            return std::unexpected(UsageError{argument_encoding_text});
        args.emplace_back(arg);
    }
    return args;
}

ArgumentList default_args(const ArgumentList& args) {
    if (args.empty())
        return {std::string(signin_option)};
    return args;
}

ArgumentList default_profile_args(const ArgumentList& args, const ProfileDirs& dirs) {
    // A root given by the user, as in "--signin /p", leaves the list alone. "--signin --ca-file
    // /c.pem" becomes four items with the root second, which is the shape parse_signin_args
    // accepts.
    const bool default_profile_form = !args.empty() && args[0] == signin_option &&
                                      (args.size() == 1 || args[1] == ca_file_option);
    if (!default_profile_form)
        return args;
    ArgumentList result;
    result.reserve(args.size() + 1);
    result.emplace_back(signin_option);
    result.push_back(path_text(dirs.data / "profile"));
    result.insert(result.end(), args.begin() + 1, args.end());
    return result;
}

ParseOutcome<SignInArgs> parse_signin_args(const ArgumentList& args) {
    if (args.empty() || args[0] != signin_option)
        return NotThisForm{};
    // Only a list of exactly four items can carry the CA file, so "--signin /p --ca-file" has
    // three, matches neither size, and gets the usage text.
    const bool with_ca = args.size() == 4 && args[2] == ca_file_option;
    if (args.size() != 2 && !with_ca)
        return UsageError{signin_usage_text};
    if (!is_absolute_text(args[1]) || (with_ca && !is_absolute_text(args[3])))
        return UsageError{signin_paths_text};
    SignInArgs parsed{.profile_root = args[1], .ca_file = std::nullopt};
    if (with_ca)
        parsed.ca_file = args[3];
    return parsed;
}

ParseOutcome<RestoreArgs> parse_restore_args(const ArgumentList& args) {
    if (args.empty())
        return NotThisForm{};
    // Unlike the other parsers, a different first option is a usage error here, not NotThisForm,
    // so this one has to be tried last.
    if ((args.size() != 3 && args.size() != 5) || args[0] != restore_option)
        return UsageError{restore_usage_text};
    // The ID is checked before the paths, so "--restore rel x" names the ID.
    const auto account_id = parse_account_id(args[2]);
    if (!account_id)
        return UsageError{invalid_account_id_text};
    const bool with_ca = args.size() == 5;
    if (with_ca && args[3] != ca_file_option)
        return UsageError{unsupported_restore_option_text};
    if (!is_absolute_text(args[1]) || (with_ca && !is_absolute_text(args[4])))
        return UsageError{restore_paths_text};
    RestoreArgs parsed{.store_root = args[1], .ca_file = std::nullopt, .account_id = *account_id};
    if (with_ca)
        parsed.ca_file = args[4];
    return parsed;
}

ParseOutcome<DemoArgs> parse_demo_args(const ArgumentList& args) {
    if (args.empty() || args[0] != demo_option)
        return NotThisForm{};
    if (args.size() != 1)
        return UsageError{demo_usage_text};
    return DemoArgs{};
}

} // namespace pomeli
