// MessagePack array and map headers in their smallest form.
#include "matrix-client/src/core/msgpack_header.hpp"

namespace pomeli::mx {

void put_msgpack_header(std::vector<std::uint8_t>& out, MsgpackContainer kind, std::size_t size) {
    const bool map = kind == MsgpackContainer::map;
    if (size <= 15) {
        out.push_back(static_cast<std::uint8_t>((map ? 0x80 : 0x90) | size));
        return;
    }
    const bool wide = size > 0xffff;
    out.push_back(map ? (wide ? 0xdf : 0xde) : (wide ? 0xdd : 0xdc));
    for (int shift = wide ? 24 : 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(size >> shift));
}

} // namespace pomeli::mx
