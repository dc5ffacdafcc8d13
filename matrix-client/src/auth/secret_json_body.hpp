// Request bodies that carry a secret (a password): written straight into a wiping buffer of
// exactly their size, so the secret never passes through a JSON value or a growing string.
// The library's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

namespace pomeli::mx {

// `text` inside a JSON string, as the JSON serialiser writes it: quotes, backslashes
// and control characters escaped, everything else (valid UTF-8 included) as it stands.
template <class Out> void escape_into(Out& out, std::string_view text) {
    static constexpr std::string_view hex = "0123456789abcdef";
    for (const char c : text) {
        switch (c) {
        case '"':
            out.raw("\\\"");
            break;
        case '\\':
            out.raw("\\\\");
            break;
        case '\b':
            out.raw("\\b");
            break;
        case '\f':
            out.raw("\\f");
            break;
        case '\n':
            out.raw("\\n");
            break;
        case '\r':
            out.raw("\\r");
            break;
        case '\t':
            out.raw("\\t");
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                const std::array<char, 6> escape{'\\',
                                                 'u',
                                                 '0',
                                                 '0',
                                                 hex[static_cast<unsigned char>(c) >> 4],
                                                 hex[static_cast<unsigned char>(c) & 0xf]};
                out.raw(std::string_view(escape.data(), escape.size()));
            } else {
                out.raw(std::string_view(&c, 1));
            }
        }
    }
}

// The body is written twice: once to measure it, once into a buffer of exactly that size,
// which can then never reallocate and leave a copy of the secret behind.
struct MeasureBody {
    std::size_t size = 0;
    void raw(std::string_view text) { size += text.size(); }
};

struct FillBody {
    SecretBuffer& buffer;
    bool fits = true;
    void raw(std::string_view text) { fits = buffer.append(text) && fits; }
};

// The body `write(out)` writes, where `out` offers `raw(text)`.
template <class Write> std::expected<SecretBuffer, Error> secret_json_body(Write write) {
    MeasureBody measure;
    write(measure);
    SecretBuffer body(measure.size);
    FillBody fill{body};
    write(fill);
    if (!fill.fits)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "request body did not fit"));
    return body;
}

} // namespace pomeli::mx
