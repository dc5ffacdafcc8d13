// Session records carry access tokens in JSON strings. These helpers wipe every string of such
// a value before its memory is freed, so no token lingers on the heap after the record is used.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"

#include <string>
#include <utility>

namespace pomeli::engine {

template <class Json> void wipe_json_strings(Json& value) noexcept {
    if (value.is_string()) {
        mx::secure_zero(value.template get_ref<std::string&>());
        return;
    }
    if (value.is_structured())
        for (auto& child : value)
            wipe_json_strings(child);
}

// A JSON value whose strings are wiped when it is dropped, however that happens.
template <class Json> class WipedJson {
  public:
    WipedJson() = default;
    explicit WipedJson(Json value) : value_(std::move(value)) {}
    WipedJson(WipedJson&& other) noexcept : value_(std::move(other.value_)) {}
    WipedJson& operator=(WipedJson&&) = delete;
    WipedJson(const WipedJson&) = delete;
    WipedJson& operator=(const WipedJson&) = delete;
    ~WipedJson() { wipe_json_strings(value_); }

    Json& get() { return value_; }
    const Json& get() const { return value_; }

  private:
    Json value_;
};

} // namespace pomeli::engine
