// Base64 as keys, signatures and ciphertexts arrive, and the recovery key as the user types it:
// the constant-time decoder for secrets and the table decoder for public text must give the
// same answer for every text, and what either reads must write back to text it reads again.
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "testing/fuzz/fuzz_support.hpp"

#include <algorithm>

using namespace pomeli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);

    const auto secret = mx::base64_decode(text);
    const auto open = mx::base64_decode_public(text);
    FUZZ_CHECK(secret.has_value() == open.has_value());
    if (secret && open) {
        FUZZ_CHECK(std::ranges::equal(secret->bytes(), *open));
        const auto written = mx::base64_encode(*open);
        const auto again = mx::base64_decode_public(written);
        FUZZ_CHECK(again && *again == *open);
        FUZZ_CHECK(written.find('=') == std::string::npos);
    }

    if (const auto key = mx::decode_recovery_key(text)) {
        FUZZ_CHECK(key->size() == mx::recovery_key_bytes);
        const auto spelled = mx::encode_recovery_key(key->bytes());
        const auto back = mx::decode_recovery_key(spelled.view());
        FUZZ_CHECK(back && std::ranges::equal(back->bytes(), key->bytes()));
    }
    return 0;
}
