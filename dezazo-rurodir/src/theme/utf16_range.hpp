// A range of UTF-16 offsets, the way the platform's input methods count positions; every text
// model of the window exchanges its positions with them in this form.
#pragma once

#include <cstdint>

namespace pomeli {

struct Utf16Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

} // namespace pomeli
