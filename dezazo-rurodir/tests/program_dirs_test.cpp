// The program directories from XDG variables and HOME: which values count and what one missing
// base does to the whole.
#include "dezazo-rurodir/src/app/program_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

// The order matters: saved values are matched to these names by index.
constexpr const char* variables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

// Sets the four variables for one case and puts the process's own values back afterwards.
class Environment {
  public:
    Environment() {
        for (const char* name : variables) {
            const char* value = std::getenv(name);
            // Copied into a string, because the pointer from getenv may not survive a later change
            // of the environment. An unset variable is kept as nullopt, apart from one set to an
            // empty string.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Runs also when a failed ASSERT leaves the test early, so one case's values do not leak into
    // later tests.
    ~Environment() {
        for (std::size_t i = 0; i < saved_.size(); ++i)
            set(variables[i], saved_[i]);
    }
    // No value removes the variable, while an empty string sets it to empty. The cases need both,
    // since each is a separate way for a base to be missing.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

  private:
    std::vector<std::optional<std::string>> saved_;
};

using Value = std::optional<std::string>;

TEST(ProgramDirsTest, BasesFromXdgVariablesOrHome) {
    struct Case {
        const char* name;
        Value home, config, data, cache;
        std::optional<ProfileDirs> want;
    };
    const auto none = std::nullopt;
    // A variable counts only if it is an absolute path in valid UTF-8; the byte 0xFF never occurs
    // in UTF-8. Otherwise that base falls back to HOME, which must be absolute too. One base
    // without either empties the whole result: "/x" and "/y" with no cache and no home give
    // nullopt, not two directories out of three.
    const Case cases[] = {
        {"home only", "/h", none, none, none,
         ProfileDirs{"/h/.config/pomeli", "/h/.local/share/pomeli", "/h/.cache/pomeli"}},
        {"home with a trailing slash", "/h/", none, none, none,
         ProfileDirs{"/h/.config/pomeli", "/h/.local/share/pomeli", "/h/.cache/pomeli"}},
        {"every variable", "/h", "/x/", "/y", "/z",
         ProfileDirs{"/x/pomeli", "/y/pomeli", "/z/pomeli"}},
        {"relative data variable falls back to home", "/h", none, "rel/data", none,
         ProfileDirs{"/h/.config/pomeli", "/h/.local/share/pomeli", "/h/.cache/pomeli"}},
        {"empty and non-UTF-8 variables fall back to home", "/h", "", "/d\xff", none,
         ProfileDirs{"/h/.config/pomeli", "/h/.local/share/pomeli", "/h/.cache/pomeli"}},
        {"no home needed when every variable is usable", none, "/x", "/y", "/z",
         ProfileDirs{"/x/pomeli", "/y/pomeli", "/z/pomeli"}},
        {"relative home is as good as none", "h", "/x", "/y", "/z",
         ProfileDirs{"/x/pomeli", "/y/pomeli", "/z/pomeli"}},
        {"no home and one variable missing", none, "/x", "/y", none, std::nullopt},
        {"relative home and one variable missing", "h", none, "/y", "/z", std::nullopt},
        {"nothing at all", none, none, none, none, std::nullopt},
    };
    // Must come before the first set, or it would save a case's values as the process's own.
    Environment restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment::set("HOME", c.home);
        Environment::set("XDG_CONFIG_HOME", c.config);
        Environment::set("XDG_DATA_HOME", c.data);
        Environment::set("XDG_CACHE_HOME", c.cache);
        const auto got = profile_dirs();
        // Stops the test on a mismatch, so that neither side is read below while empty.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got)
            continue;
        // Compares the raw strings. Comparing the paths themselves would treat "/h//.config" and
        // "/h/.config" as equal and miss a doubled slash from a base such as "/h/".
        EXPECT_EQ(got->config.native(), c.want->config.native());
        EXPECT_EQ(got->data.native(), c.want->data.native());
        EXPECT_EQ(got->cache.native(), c.want->cache.native());
    }
}

TEST(ProgramDirsTest, AbsoluteEnvPathKeepsTheRawValue) {
    Environment restore;
    Environment::set("XDG_DATA_HOME", "/a//b/../c/");
    ASSERT_TRUE(absolute_env_path("XDG_DATA_HOME"));
    // Doubled slashes, ".." and the trailing slash all stay: the value is checked for being
    // absolute but not normalised.
    EXPECT_EQ(absolute_env_path("XDG_DATA_HOME")->native(), "/a//b/../c/");
    Environment::set("XDG_DATA_HOME", "./a");
    EXPECT_FALSE(absolute_env_path("XDG_DATA_HOME"));
}

} // namespace
} // namespace pomeli
