#pragma once
// Padding of XHTTP requests and responses: a value of random length in one of four places,
// found again and checked by the server. "tokenish" values are Base62 texts whose HPACK
// Huffman-coded length is near the drawn length, so an HTTP/2 or HTTP/3 frame grows by about
// that much; "repeat-x" (every other method) is that many "X".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::transport::xhttp {

// The HPACK Huffman-coded length of a text in bytes (bits rounded up).
size_t HuffmanCodedLength(std::string_view s);
// The code length in bits of one byte value (256: end of string).
int HuffmanCodeBits(int symbol);

std::string GeneratePadding(std::string_view method, int64_t n);
// Empty when the random source fails.
std::string GenerateTokenishPaddingBase62(int64_t n);
std::optional<std::string> randStringFromCharset(int64_t count, std::string_view alphabet);

}  // namespace engine::transport::xhttp
