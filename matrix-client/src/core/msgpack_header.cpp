// MessagePack array and map headers in their smallest form.
#include "matrix-client/src/core/msgpack_header.hpp"

namespace pomeli::mx {

// Appends the header that opens a MessagePack container, or a whole string, in the shortest form
// that holds its size. After a container header the caller still has to append exactly that many
// elements, or key and value pairs for a map.
void put_msgpack_header(std::vector<std::uint8_t>& out, MsgpackContainer kind, std::size_t size) {
    const bool map = kind == MsgpackContainer::map;
    if (size <= 15) {
        out.push_back(static_cast<std::uint8_t>((map ? 0x80 : 0x90) | size));
        return;
    }
    const bool wide = size > 0xffff;
    out.push_back(map ? (wide ? 0xdf : 0xde) : (wide ? 0xdd : 0xdc));
    // Most significant byte first: size 300 (0x012c) appends 0x01, then 0x2c.
    for (int shift = wide ? 24 : 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(size >> shift));
}

void put_msgpack_string(std::vector<std::uint8_t>& out, std::string_view text) {
    const auto size = text.size();
    if (size <= 31) {
        out.push_back(static_cast<std::uint8_t>(0xa0 | size));
    } else {
        // Size 200 needs one length byte, 300 two.
        const int bytes = size <= 0xff ? 1 : size <= 0xffff ? 2 : 4;
        out.push_back(bytes == 1 ? 0xd9 : bytes == 2 ? 0xda : 0xdb);
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace pomeli::mx
