// The desktop's own files, as another program or a damaged disk may leave them: accounts.json,
// settings.json, room-prefs.json and rail-layout.json. Whatever a file holds, what the program
// makes of it, once written, reads back to itself, both as text and through the disk.
//
// Input: a byte choosing the file, then its text.
#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/room_list/rail_layout.hpp"
#include "dezazo-rurodir/src/settings/room_prefs.hpp"
#include "dezazo-rurodir/src/settings/settings_file.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "testing/fuzz/fuzz_support.hpp"
#include "testing/temp_dir.hpp"

using namespace pomeli;

namespace {

const testing::TempDir& scratch() {
    static const testing::TempDir dir;
    return dir;
}

void account_catalog(std::string_view text) {
    const auto read = parse_account_catalog(text);
    if (read.damaged)
        return;
    const auto written = account_catalog_json(read);
    FUZZ_CHECK(mx::is_valid_utf8(written));
    const auto again = parse_account_catalog(written);
    FUZZ_CHECK(!again.damaged);
    FUZZ_CHECK(account_catalog_json(again) == written);
    for (const auto& entry : again.accounts)
        FUZZ_CHECK(is_plain_relative_path(entry.dir));

    const ProfileDirs dirs{scratch() / "config", scratch() / "data", scratch() / "cache"};
    FUZZ_CHECK(write_account_catalog(read, dirs).has_value());
    const auto from_disk = read_account_catalog(dirs);
    FUZZ_CHECK(!from_disk.damaged && account_catalog_json(from_disk) == written);
}

template <typename Parse, typename Write, typename Save, typename Load>
void preference_file(std::string_view text, Parse parse, Write write, Save save, Load load) {
    const auto read = parse(text);
    const auto written = write(read);
    FUZZ_CHECK(mx::is_valid_utf8(written));
    FUZZ_CHECK(parse(written) == read);
    FUZZ_CHECK(write(parse(written)) == written);
    const auto config = scratch() / "config";
    FUZZ_CHECK(save(read, config).has_value());
    FUZZ_CHECK(load(config) == read);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [selector, text] = fuzz::take_choice(data, size);
    switch (selector % 4) {
    case 0:
        account_catalog(text);
        break;
    case 1:
        preference_file(text, parse_settings, settings_json, save_settings, load_settings);
        break;
    case 2:
        preference_file(text, parse_room_prefs, room_prefs_json, save_room_prefs, load_room_prefs);
        break;
    default:
        preference_file(text, parse_rail_layouts, serialize_rail_layouts, save_rail_layouts,
                        load_rail_layouts);
        break;
    }
    return 0;
}
