// The decoder of the replication stream's messages: a run of messages, each
// any bytes, never crashes it; a transaction it hands over holds only rows
// of relations it was told of, each with a value per column.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "Platform/Pg/Pgoutput.hpp"

namespace {

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

}  // namespace

// The input is a run of messages, each led by one byte of its length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Platform::Pg::PgoutputDecoder decoder;
  while (!input.empty()) {
    std::size_t n = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    n = n < input.size() ? n : input.size();
    auto out = decoder.Feed(input.substr(0, n));
    input.remove_prefix(n);
    if (!out.Committed) continue;
    check(out.Surprise.empty());
    for (const auto& row : out.Committed->Changes) {
      check(row.Of != nullptr);
      check(row.Values.size() == row.Of->Columns.size());
    }
  }
  return 0;
}
