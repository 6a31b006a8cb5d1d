// The system's log lines: standard error, local date and time in front, one
// write per line, no levels.
#pragma once

#include <string>
#include <string_view>

#include "Platform/Time.hpp"

namespace Platform::Log {

// "YYYY/MM/DD HH:MM:SS message\n" (the newline only when missing).
std::string Line(const Time& now, std::string_view message);

// Writes one line to standard error with a single write, serialised with
// every other log line of the process.
void Print(std::string_view message);

// Logs the message, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Ends the process abnormally: "panic: " and the message on standard error,
// a stack dump, exit status 2.
[[noreturn]] void Panic(std::string_view message);

// Writes `data` to the file descriptor whole, retrying partial writes.
void WriteAll(int fd, std::string_view data);

// Appends `value` with its control bytes (below 0x20, and 0x7F) escaped as
// "\r", "\n", "\t" or "\x1b" (two lower-case hex digits), so that a value
// from outside can neither start a log line of its own nor drive the
// terminal showing the log. Every other byte is kept as it is.
void AppendEscaped(std::string& out, std::string_view value);
std::string Escaped(std::string_view value);

}  // namespace Platform::Log
