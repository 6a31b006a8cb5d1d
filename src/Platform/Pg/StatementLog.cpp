/*
 * Builds each entry as one string with terminal colour codes inside and hands it to write, which
 * puts it out whole under a lock. Error, Slow and Message begin alike, with the stamp and the
 * call's location; the first two end with the statement as Explain renders it. FormatError takes
 * its stamp as an argument and writes nothing, so its result depends only on what it is given.
 */
#include "Platform/Pg/StatementLog.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "Platform/Log.hpp"

namespace Platform::Pg::StatementLog {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kRedBold = "\033[31;1m";
constexpr std::string_view kBlueBold = "\033[34;1m";
constexpr std::string_view kMagentaBold = "\033[35;1m";

// Doubling a single quote keeps it from ending the literal early: O'Brien comes out as 'O''Brien'.
// Other bytes go through the log's escaping one at a time.
std::string quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "''";
    else
      Log::AppendEscaped(out, std::string_view(&c, 1));
  }
  out.push_back('\'');
  return out;
}

std::string millis(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%.3fms] ", ms);
  return buf;
}

std::string rowsText(std::int64_t rows) {
  return "[rows:" + (rows < 0 ? std::string("-") : std::to_string(rows)) + "]";
}

// Since write ends each entry with "\n", this leading "\r\n" leaves an empty line between two
// entries.
std::string entryStart(const std::string& stamp) { return "\r\n" + stamp + " "; }

// The lock spans the whole write, so entries from different threads cannot mix.
void write(const std::string& entry) {
  static std::mutex m;
  std::lock_guard guard(m);
  Log::WriteAll(STDOUT_FILENO, entry + "\n");
}

}  // namespace

// Makes one pass over the statement and never rescans what it inserted, so a value that itself
// contains "$2" stays as it is. A number beyond the parameters is left as written: with two
// parameters, "$3" remains "$3".
std::string Explain(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 16);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '$' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      // Takes all the digits, so "$12" means parameter 12 and not parameter 1 followed by "2". The
      // bound ends the loop after six digits, long before n could overflow.
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9' && n < 100000) {
        n = n * 10 + static_cast<std::size_t>(sql[j] - '0');
        ++j;
      }
      if (n >= 1 && n <= params.size()) {
        const Param& p = params[n - 1];
        // Tested before the null check, so a secret that is NULL shows the mask too and its
        // absence is not revealed.
        if (p.Secret) out += kMask;
        else if (!p.Text) out += "NULL";
        else out += quote(*p.Text);
        // The loop's own ++i then lands on j: for "$12" at 5, j is 8, i becomes 7 and copying
        // resumes at 8.
        i = j - 1;
        continue;
      }
    }
    out.push_back(sql[i]);
  }
  return out;
}

std::string Location(const std::source_location& where) {
  std::string_view file = where.file_name();
  // Cuts at the last "/src/" and drops its leading slash: "/build/src/Platform/Log.cpp" becomes
  // "src/Platform/Log.cpp".
  if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) file.remove_prefix(pos + 1);
  return std::string(file) + ":" + std::to_string(where.line());
}

std::string FormatError(const std::string& stamp, const std::source_location& where,
                        std::string_view error, double elapsedMs, std::int64_t rows,
                        std::string_view sql, const Params& params) {
  std::string e = entryStart(stamp);
  e += kRedBold;
  e += Location(where);
  e += " ";
  e += kMagentaBold;
  Log::AppendEscaped(e, error);  // the database's errors quote the values they refused
  e += "\n";
  // The plain colour codes do not switch bold off, so the reset must come before the yellow.
  e += kReset;
  e += kYellow;
  e += millis(elapsedMs);
  e += kBlueBold;
  e += rowsText(rows);
  e += kReset;
  e += " ";
  e += Explain(sql, params);
  return e;
}

void Error(const std::source_location& where, std::string_view error, double elapsedMs,
           std::int64_t rows, std::string_view sql, const Params& params) {
  write(FormatError(Time::Now().LogStamp(), where, error, elapsedMs, rows, sql, params));
}

// Makes no threshold test of its own: the caller decides what counts as slow.
void Slow(const std::source_location& where, double elapsedMs, std::int64_t rows,
          std::string_view sql, const Params& params) {
  std::string e = entryStart(Time::Now().LogStamp());
  e += kGreen;
  e += Location(where);
  e += " ";
  e += kYellow;
  e += "SLOW SQL >= 200ms";
  e += "\n";
  e += kReset;
  e += kRedBold;
  e += millis(elapsedMs);
  e += kYellow;
  e += rowsText(rows);
  e += kMagenta;
  e += " ";
  e += Explain(sql, params);
  e += kReset;
  write(e);
}

void Message(const std::source_location& where, std::string_view message) {
  std::string e = entryStart(Time::Now().LogStamp());
  e += kRedBold;
  e += Location(where);
  e += "\n";
  e += kReset;
  e += kMagentaBold;
  e += "[error] ";
  e += kReset;
  Log::AppendEscaped(e, message);
  write(e);
}

}  // namespace Platform::Pg::StatementLog
