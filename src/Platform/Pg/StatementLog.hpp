// The data layer's own log of failed and slow statements, on standard output.
// Each entry starts with "\r\n" and the local date and time; parameter
// values are written into the statement, secret ones masked. Control bytes
// of values, error texts and messages are escaped (Log::AppendEscaped), so
// the entry's own line breaks and colours are the only ones it holds.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "Platform/Pg/Pg.hpp"

namespace Platform::Pg::StatementLog {

inline constexpr double kSlowThresholdMs = 200.0;
inline constexpr std::string_view kMask = "'***'";

// The statement with $1, $2 ... replaced by the quoted parameter values.
std::string Explain(std::string_view sql, const Params& params);

// "file.cpp:123", the path starting at "src/" when it has that part.
std::string Location(const std::source_location& where);

// rows < 0 is written as "-".
void Error(const std::source_location& where, std::string_view error, double elapsedMs,
           std::int64_t rows, std::string_view sql, const Params& params);
void Slow(const std::source_location& where, double elapsedMs, std::int64_t rows,
          std::string_view sql, const Params& params);
// A message entry: the location, then "[error] " and the message.
void Message(const std::source_location& where, std::string_view message);

// The formatted entries, for tests.
std::string FormatError(const std::string& stamp, const std::source_location& where,
                        std::string_view error, double elapsedMs, std::int64_t rows,
                        std::string_view sql, const Params& params);

}  // namespace Platform::Pg::StatementLog
