// libolm's group sessions behind owned handles; libolm's own error text goes into the failure's
// detail, never any key material.
#include "matrix-client/src/crypto/megolm_handles.hpp"

#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace pomeli::mx {

namespace {

// Joins our own wording to libolm's, so a key that does not parse reads like "room key does not
// read: BAD_SESSION_KEY". Pass null where the failure came before libolm was asked, and the detail
// is `what` alone.
Error megolm_error(std::string_view what, const char* olm_text) {
    std::string detail(what);
    if (olm_text) {
        detail += ": ";
        detail += olm_text;
    }
    return Error::make(ErrorKind::megolm, std::move(detail));
}

// libolm builds a session inside memory its caller provides, and only it knows the size. The block
// comes from malloc because the deleter ends in free, and the two must stay paired. The session
// returned is blank: it must be initialised or unpickled before it is wrapped and handed out.
std::unique_ptr<OlmOutboundGroupSession, OutboundGroupSessionFree> new_outbound() {
    void* memory = std::malloc(olm_outbound_group_session_size());
    // Running out of memory is thrown, not returned, so the factories below can throw although
    // they return std::expected.
    if (!memory)
        throw std::bad_alloc();
    return std::unique_ptr<OlmOutboundGroupSession, OutboundGroupSessionFree>(
        olm_outbound_group_session(memory));
}

// The inbound counterpart, under the same malloc and free pairing. It stays blank until a session
// key, an export or a pickle is read into it.
std::unique_ptr<OlmInboundGroupSession, InboundGroupSessionFree> new_inbound() {
    void* memory = std::malloc(olm_inbound_group_session_size());
    if (!memory)
        throw std::bad_alloc();
    return std::unique_ptr<OlmInboundGroupSession, InboundGroupSessionFree>(
        olm_inbound_group_session(memory));
}

} // namespace

// Clearing comes first because it wipes the ratchet and signing keys; free alone would leave them
// readable in the heap. No null check is needed, since unique_ptr does not call its deleter for
// null.
void OutboundGroupSessionFree::operator()(OlmOutboundGroupSession* session) const noexcept {
    olm_clear_outbound_group_session(session);
    std::free(session);
}

void InboundGroupSessionFree::operator()(OlmInboundGroupSession* session) const noexcept {
    olm_clear_inbound_group_session(session);
    std::free(session);
}

std::expected<OutboundGroupSession, Error> OutboundGroupSession::create(const RandomFill& random) {
    auto session = new_outbound();
    SecretBuffer seed(olm_init_outbound_group_session_random_length(session.get()));
    // The length handed to libolm is size(), so the buffer is stretched over its whole capacity
    // before it is filled.
    seed.resize(seed.capacity());
    if (!random(seed.mutable_bytes()))
        return std::unexpected(megolm_error("no randomness for a group session", nullptr));
    // olm_error() is the largest size_t, which libolm returns in place of a length. The reason is
    // kept inside the session, so it is read and copied into the Error before the return destroys
    // the session.
    if (olm_init_outbound_group_session(session.get(), seed.data(), seed.size()) == olm_error())
        return std::unexpected(megolm_error("group session not made",
                                            olm_outbound_group_session_last_error(session.get())));
    return OutboundGroupSession(std::move(session));
}

std::expected<OutboundGroupSession, Error>
OutboundGroupSession::unpickle(std::span<const std::uint8_t> pickle_key,
                               const SecretBuffer& pickled) {
    auto session = new_outbound();
    // libolm decodes and decrypts a pickle in place. Working on a copy leaves the caller's pickle
    // intact, even after an attempt with the wrong key.
    auto copy = SecretBuffer::copy_of(pickled.bytes());
    if (olm_unpickle_outbound_group_session(session.get(), pickle_key.data(), pickle_key.size(),
                                            copy.data(), copy.size()) == olm_error())
        return std::unexpected(megolm_error("outbound session pickle does not open",
                                            olm_outbound_group_session_last_error(session.get())));
    return OutboundGroupSession(std::move(session));
}

std::expected<SecretBuffer, Error>
OutboundGroupSession::pickle(std::span<const std::uint8_t> pickle_key) const {
    SecretBuffer out(olm_pickle_outbound_group_session_length(session_.get()));
    out.resize(out.capacity());
    // The result is not trimmed afterwards, unlike the session key: the length call gives the
    // exact size of a pickle.
    if (olm_pickle_outbound_group_session(session_.get(), pickle_key.data(), pickle_key.size(),
                                          out.data(), out.size()) == olm_error())
        return std::unexpected(megolm_error("outbound session not pickled",
                                            olm_outbound_group_session_last_error(session_.get())));
    return out;
}

std::string OutboundGroupSession::session_id() const {
    std::string id(olm_outbound_group_session_id_length(session_.get()), '\0');
    const auto written = olm_outbound_group_session_id(
        session_.get(), reinterpret_cast<std::uint8_t*>(id.data()), id.size());
    // A failure yields an empty id, not an Error. Without the test, the olm_error() value would be
    // taken as a length and resize would throw.
    id.resize(written == olm_error() ? 0 : written);
    return id;
}

// Indexes start at 0. With a rotation period of 100 messages, indexes 0 to 99 are used, and at 100
// MegolmEncryptor::prepare replaces the session.
std::uint32_t OutboundGroupSession::message_index() const {
    return olm_outbound_group_session_message_index(session_.get());
}

// Reading the key does not advance the ratchet. After five messages it holds index 5, so its
// receiver opens index 5 onwards but not 0 to 4. On failure the buffer comes back empty.
SecretBuffer OutboundGroupSession::session_key() const {
    SecretBuffer key(olm_outbound_group_session_key_length(session_.get()));
    key.resize(key.capacity());
    const auto written = olm_outbound_group_session_key(session_.get(), key.data(), key.size());
    key.resize(written == olm_error() ? 0 : written);
    return key;
}

// Each success uses up a message index, so the caller must store the session again before the
// message leaves, as MegolmEncryptor::encrypt does.
std::expected<std::string, Error> OutboundGroupSession::encrypt(std::string_view plaintext) {
    // The length depends on the current index as well as the text, because the index is encoded in
    // the message; it has to be asked anew for each message.
    std::string message(olm_group_encrypt_message_length(session_.get(), plaintext.size()), '\0');
    const auto written = olm_group_encrypt(
        session_.get(), reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
        reinterpret_cast<std::uint8_t*>(message.data()), message.size());
    if (written == olm_error())
        return std::unexpected(megolm_error("group encryption failed",
                                            olm_outbound_group_session_last_error(session_.get())));
    message.resize(written);
    return message;
}

std::expected<InboundGroupSession, Error>
InboundGroupSession::from_session_key(std::string_view session_key) {
    auto session = new_inbound();
    auto copy = SecretBuffer::copy_of(session_key);
    if (olm_init_inbound_group_session(session.get(), copy.data(), copy.size()) == olm_error())
        return std::unexpected(megolm_error("room key does not read",
                                            olm_inbound_group_session_last_error(session.get())));
    return InboundGroupSession(std::move(session));
}

// The export format lacks the signature that a `session_key` carries, so success here shows that
// the key parses, not who made the session.
std::expected<InboundGroupSession, Error>
InboundGroupSession::import_exported(std::string_view exported) {
    auto session = new_inbound();
    auto copy = SecretBuffer::copy_of(exported);
    if (olm_import_inbound_group_session(session.get(), copy.data(), copy.size()) == olm_error())
        return std::unexpected(megolm_error("exported room key does not read",
                                            olm_inbound_group_session_last_error(session.get())));
    return InboundGroupSession(std::move(session));
}

std::expected<SecretBuffer, Error> InboundGroupSession::export_at_first_index() const {
    return export_at(first_known_index());
}

// The ratchet only runs forward, which sets the lower bound on `index`. With a first known index
// of 5, asking for 8 gives a key that opens 8 onwards, while asking for 3 fails. The session
// itself keeps its full range.
std::expected<SecretBuffer, Error> InboundGroupSession::export_at(std::uint32_t index) const {
    SecretBuffer out(olm_export_inbound_group_session_length(session_.get()));
    out.resize(out.capacity());
    const auto written =
        olm_export_inbound_group_session(session_.get(), out.data(), out.size(), index);
    if (written == olm_error())
        return std::unexpected(megolm_error("room key not exported",
                                            olm_inbound_group_session_last_error(session_.get())));
    out.resize(written);
    return out;
}

std::expected<InboundGroupSession, Error>
InboundGroupSession::unpickle(std::span<const std::uint8_t> pickle_key,
                              const SecretBuffer& pickled) {
    auto session = new_inbound();
    auto copy = SecretBuffer::copy_of(pickled.bytes());
    // The key must be the one the session was pickled with; under another the pickle's
    // authentication check fails and no session is returned.
    if (olm_unpickle_inbound_group_session(session.get(), pickle_key.data(), pickle_key.size(),
                                           copy.data(), copy.size()) == olm_error())
        return std::unexpected(megolm_error("inbound session pickle does not open",
                                            olm_inbound_group_session_last_error(session.get())));
    return InboundGroupSession(std::move(session));
}

std::expected<SecretBuffer, Error>
InboundGroupSession::pickle(std::span<const std::uint8_t> pickle_key) const {
    SecretBuffer out(olm_pickle_inbound_group_session_length(session_.get()));
    out.resize(out.capacity());
    if (olm_pickle_inbound_group_session(session_.get(), pickle_key.data(), pickle_key.size(),
                                         out.data(), out.size()) == olm_error())
        return std::unexpected(megolm_error("inbound session not pickled",
                                            olm_inbound_group_session_last_error(session_.get())));
    return out;
}

// The copy has the same session id and first known index. Both the export and the import can fail,
// so callers must handle an Error here too.
std::expected<InboundGroupSession, Error> InboundGroupSession::clone() const {
    // Through the export from the first index: it opens all the original opens, and costs a
    // fraction of a pickle's round trip through libolm's encryption.
    auto exported = export_at_first_index();
    if (!exported)
        return std::unexpected(exported.error());
    return import_exported(exported->view());
}

// Matches the id of the outbound session the key came from, which is how a message's `session_id`
// finds its key. Empty on failure.
std::string InboundGroupSession::session_id() const {
    std::string id(olm_inbound_group_session_id_length(session_.get()), '\0');
    const auto written = olm_inbound_group_session_id(
        session_.get(), reinterpret_cast<std::uint8_t*>(id.data()), id.size());
    id.resize(written == olm_error() ? 0 : written);
    return id;
}

// Decrypting does not move this: a session made from a key shared at index 5 keeps answering 5,
// however far it has read.
std::uint32_t InboundGroupSession::first_known_index() const {
    return olm_inbound_group_session_first_known_index(session_.get());
}

// libolm opens the same message again without complaint, so the index is returned with the
// plaintext for callers that have to notice a repeat.
std::expected<InboundGroupSession::Decrypted, GroupDecryptFailure>
InboundGroupSession::decrypt(std::string_view ciphertext) {
    // Both calls decode the base64 in place, so each gets its own copy.
    std::vector<std::uint8_t> sizing(ciphertext.begin(), ciphertext.end());
    const auto max_plain =
        olm_group_decrypt_max_plaintext_length(session_.get(), sizing.data(), sizing.size());
    // Text that is not base64 or not laid out as a group message already ends here, before any
    // decryption.
    if (max_plain == olm_error())
        return std::unexpected(GroupDecryptFailure::bad_message);
    std::vector<std::uint8_t> message(ciphertext.begin(), ciphertext.end());
    // The 0 is a placeholder that libolm overwrites with the message's own index.
    Decrypted out{SecretBuffer(max_plain), 0};
    out.plaintext.resize(max_plain);
    const auto written = olm_group_decrypt(session_.get(), message.data(), message.size(),
                                           out.plaintext.data(), max_plain, &out.message_index);
    if (written == olm_error()) {
        // The code is read straight after the failing call, as the session keeps only its latest
        // error. With a first known index of 5, a message at index 3 gives unknown_message_index,
        // which a key from an earlier index could cure; other errors count as bad_message.
        const bool old_index =
            olm_inbound_group_session_last_error_code(session_.get()) == OLM_UNKNOWN_MESSAGE_INDEX;
        return std::unexpected(old_index ? GroupDecryptFailure::unknown_message_index
                                         : GroupDecryptFailure::bad_message);
    }
    // The bound included cipher padding: 20 bytes of text travel as 32 and are cut back to 20
    // here.
    out.plaintext.resize(written);
    return out;
}

} // namespace pomeli::mx
