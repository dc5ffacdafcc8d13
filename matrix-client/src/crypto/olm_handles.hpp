// Owners of libolm's account, session and utility objects: the memory libolm works in is wiped by
// libolm's own clear call before it is freed, on every path. The crypto area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <olm/olm.h>
#include <olm/pk.h>
#include <olm/sas.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pomeli::mx {

namespace detail {
template <class T> struct OlmTraits;
template <> struct OlmTraits<OlmAccount> {
    static std::size_t size() { return olm_account_size(); }
    static OlmAccount* make(void* memory) { return olm_account(memory); }
    static void clear(OlmAccount* account) { olm_clear_account(account); }
};
template <> struct OlmTraits<OlmSession> {
    static std::size_t size() { return olm_session_size(); }
    static OlmSession* make(void* memory) { return olm_session(memory); }
    static void clear(OlmSession* session) { olm_clear_session(session); }
};
template <> struct OlmTraits<OlmUtility> {
    static std::size_t size() { return olm_utility_size(); }
    static OlmUtility* make(void* memory) { return olm_utility(memory); }
    static void clear(OlmUtility* utility) { olm_clear_utility(utility); }
};
template <> struct OlmTraits<OlmPkSigning> {
    static std::size_t size() { return olm_pk_signing_size(); }
    static OlmPkSigning* make(void* memory) { return olm_pk_signing(memory); }
    static void clear(OlmPkSigning* signing) { olm_clear_pk_signing(signing); }
};
template <> struct OlmTraits<OlmSAS> {
    static std::size_t size() { return olm_sas_size(); }
    static OlmSAS* make(void* memory) { return olm_sas(memory); }
    static void clear(OlmSAS* sas) { olm_clear_sas(sas); }
};
} // namespace detail

// One libolm object in memory of its own.
template <class T> class OlmHandle {
  public:
    OlmHandle() : memory_(new std::uint8_t[detail::OlmTraits<T>::size()]) {
        object_ = detail::OlmTraits<T>::make(memory_.get());
    }
    OlmHandle(OlmHandle&& other) noexcept
        : memory_(std::move(other.memory_)), object_(std::exchange(other.object_, nullptr)) {}
    OlmHandle& operator=(OlmHandle&& other) noexcept {
        if (this != &other) {
            release();
            memory_ = std::move(other.memory_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    OlmHandle(const OlmHandle&) = delete;
    OlmHandle& operator=(const OlmHandle&) = delete;
    ~OlmHandle() { release(); }

    T* get() const { return object_; }

  private:
    void release() {
        if (object_ != nullptr)
            detail::OlmTraits<T>::clear(object_);
        object_ = nullptr;
        memory_.reset();
    }
    std::unique_ptr<std::uint8_t[]> memory_;
    T* object_ = nullptr;
};

using OlmAccountHandle = OlmHandle<OlmAccount>;
using OlmSessionHandle = OlmHandle<OlmSession>;
using OlmUtilityHandle = OlmHandle<OlmUtility>;
using OlmPkSigningHandle = OlmHandle<OlmPkSigning>;
using OlmSasHandle = OlmHandle<OlmSAS>;

// libolm's text for the object's last failure ("BAD_MESSAGE_MAC"), for error details.
std::string olm_failure(const OlmAccount* account);
std::string olm_failure(const OlmSession* session);
std::string olm_failure(const OlmUtility* utility);
std::string olm_failure(const OlmSAS* sas);

// `size` random bytes from the system's generator, in a buffer that is wiped when dropped;
// nothing when there is no randomness.
std::expected<SecretBuffer, Error> olm_random(std::size_t size);

// Whether `signature` (base64) is `ed25519_key`'s signature of `message`. libolm overwrites the
// signature it checks, so it gets its own copy.
bool ed25519_signature_valid(std::string_view ed25519_key, std::string_view message,
                             std::string_view signature);

} // namespace pomeli::mx
