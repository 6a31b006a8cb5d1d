// Content sniffing reads untrusted file heads: any input must give a type
// without reading past the data.
#include "Platform/Sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (Platform::Sniff::DetectContentType(input).empty()) __builtin_trap();
  return 0;
}
