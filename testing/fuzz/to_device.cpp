// To-device messages as any user's device may send them, one sync answer after another: Olm
// messages and clear ones, verification requests and each step of a SAS exchange from a device
// the client knows, and the key counts and device list changes beside them. A verification the
// machine lists is one a message of that sender opened, and its texts are UTF-8.
//
// Input: a JSON array; each element is the `extensions` of one answer, or a bare to-device
// event, which then comes alone in an answer of its own, or {"olm": plaintext}: the plaintext
// (a string as it is, anything else as its JSON) sent by the peer's device in a real Olm
// session, with "$OUR_ED25519", "$OUR_CURVE25519" and "$PEER_ED25519" standing for the keys
// only the run knows.
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"
#include "testing/fuzz/fuzz_client.hpp"
#include "testing/fuzz/fuzz_support.hpp"

#include <set>
#include <string>

using namespace pomeli;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

nlohmann::json sealed_by_peer(fuzz::FuzzClient& fresh, const nlohmann::json& plain) {
    auto text = plain.is_string() ? plain.get<std::string>() : plain.dump();
    replace_all(text, "$OUR_ED25519", fresh.ed25519_key());
    replace_all(text, "$OUR_CURVE25519", fresh.curve25519_key());
    replace_all(text, "$PEER_ED25519", fuzz::peer_account().ed25519_key());
    return fresh.olm_event_from_peer(text);
}

std::optional<mx::SlidingSyncResponse> answer_of(fuzz::FuzzClient& fresh,
                                                 const nlohmann::json& given, std::size_t round) {
    nlohmann::json body = {{"pos", std::to_string(round)}};
    const bool sealed = given.is_object() && given.size() == 1 && given.contains("olm");
    const auto element = sealed ? sealed_by_peer(fresh, given["olm"]) : given;
    if (element.is_object() && element.contains("type"))
        body["extensions"] = {{"to_device",
                               {{"next_batch", std::to_string(round)},
                                {"events", nlohmann::json::array({element})}}}};
    else
        body["extensions"] = element;
    auto answer = mx::read_sliding_sync_response(std::move(body));
    return answer ? std::optional(std::move(*answer)) : std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto all = fuzz::as_json(fuzz::as_text(data, size));
    if (!all || !all->is_array() || all->empty())
        return 0;
    fuzz::FuzzClient fresh(true);
    std::set<std::string> senders;
    std::size_t round = 0;
    for (const auto& element : *all) {
        const auto answer = answer_of(fresh, element, ++round);
        if (!answer)
            continue;
        if (answer->extensions.to_device)
            for (const auto& event : answer->extensions.to_device->events)
                if (const auto sender = event.find("sender");
                    sender != event.end() && sender->is_string())
                    senders.insert(sender->get<std::string>());
        if (!fresh.take_answer(*answer))
            break;
        fresh.settle();
        const auto verification = fresh.client().verification();
        if (!verification)
            continue;
        for (const auto& flow : verification->list()) {
            FUZZ_CHECK(mx::is_valid_utf8(flow.user_id) && mx::is_valid_utf8(flow.flow_id));
            FUZZ_CHECK(flow.we_started || senders.contains(flow.user_id));
            if (flow.cancel_code)
                FUZZ_CHECK(mx::is_valid_utf8(*flow.cancel_code));
        }
    }
    return 0;
}
