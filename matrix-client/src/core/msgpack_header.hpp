// MessagePack headers of arrays and maps, for values written in parts: written in the smallest
// form, as the JSON library writes them, a header and its parts read as the library's own
// encoding of the whole value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pomeli::mx {

enum class MsgpackContainer : std::uint8_t { array, map };

void put_msgpack_header(std::vector<std::uint8_t>& out, MsgpackContainer kind, std::size_t size);
// A string, header and bytes, in the smallest form, as the library writes one.
void put_msgpack_string(std::vector<std::uint8_t>& out, std::string_view text);

} // namespace pomeli::mx
