// The server's answer of backed-up room keys and the session data in it: the answer is read the
// same from its text as from its document, each key opens the same one by one as all together,
// and whatever is encrypted to the backup's key opens again to itself.
//
// Input: a byte choosing the road, then an answer's JSON or a plaintext.
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/key_backup_answer.hpp"
#include "testing/fuzz/fuzz_support.hpp"

#include <algorithm>
#include <array>
#include <vector>

using namespace pomeli;

namespace {

// The key the corpus's session data were encrypted to.
const mx::BackupDecryptionKey& backup_key() {
    static const auto key = [] {
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i + 1);
        return *mx::BackupDecryptionKey::from_bytes(bytes);
    }();
    return key;
}

nlohmann::json fields_json(const mx::SessionDataFields& fields) {
    auto out = nlohmann::json::object();
    if (fields.ephemeral)
        out["ephemeral"] = *fields.ephemeral;
    if (fields.ciphertext)
        out["ciphertext"] = *fields.ciphertext;
    if (fields.mac)
        out["mac"] = *fields.mac;
    return out;
}

void answer(std::string_view text, std::string_view room_id) {
    const auto sessions = mx::read_backed_up_sessions(text, room_id);
    if (!sessions)
        return;
    std::vector<const mx::SessionDataFields*> data;
    for (const auto& session : *sessions) {
        if (!room_id.empty())
            FUZZ_CHECK(session.room_id == room_id);
        data.push_back(session.session_data ? &*session.session_data : nullptr);
    }
    const auto opened = backup_key().decrypt_all(data);
    FUZZ_CHECK(opened.size() == data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == nullptr) {
            FUZZ_CHECK(!opened[i]);
            continue;
        }
        const auto one = backup_key().decrypt(fields_json(*data[i]));
        FUZZ_CHECK(one.has_value() == opened[i].has_value());
        if (one)
            FUZZ_CHECK(std::ranges::equal(one->bytes(), opened[i]->bytes()));
    }
}

void round_trip(std::string_view plain) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    const auto sealed = mx::encrypt_for_backup(backup_key().public_key(), bytes);
    FUZZ_CHECK(sealed.has_value());
    const auto opened = backup_key().decrypt(*sealed);
    FUZZ_CHECK(opened && std::ranges::equal(opened->bytes(), bytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [selector, text] = fuzz::take_choice(data, size);
    switch (selector % 4) {
    case 0:
        answer(text, {});
        break;
    case 1:
        answer(text, "!room:localhost");
        break;
    case 2:
        if (const auto session_data = fuzz::as_json(text))
            (void)backup_key().decrypt(*session_data);
        break;
    default:
        round_trip(text);
        break;
    }
    return 0;
}
