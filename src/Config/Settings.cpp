/*
 * Turns the process environment into one Settings value and hands parts of it to the server and
 * the database layer. SettingRows is the central table: LoadSettings walks it in order, picks a
 * parser by each row's kind and field type, and returns at the first error, while DefaultText
 * describes the same rows for readers. The checks made while loading are what later allow DbHosts,
 * AllowedOriginList and AdminEndpoint to split the stored text again without reporting errors.
 * Loading does not publish anything: SetCurrentSettings must store the result before
 * CurrentSettings shows it.
 */
#include "Config/Settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "Config/Constants.hpp"
#include "Config/SeederSettings.hpp"
#include "Platform/Flags.hpp"
#include "Platform/Log.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"

namespace Config {

// Unset and empty look the same to callers, so "NAME=" yields the default, or the "is required"
// error. The pointer leads into the environment itself, so copy the text before anything changes
// that variable.
const char* Lookup(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != 0) ? v : nullptr;
}

namespace {

// Constructed on the first call, which spares it any dependence on the order of static
// initialisation. Until SetCurrentSettings runs it holds the defaults.
Settings& current() {
  static Settings settings;
  return settings;
}

// Leaves `out` untouched on failure. The message names the setting alone, since there is no value
// to quote.
Platform::Error required(const char* name, std::string& out) {
  const char* v = Lookup(name);
  if (v == nullptr) return Platform::Error(std::string("setting ") + name + " is required");
  out = v;
  return {};
}

// A positive whole number no larger than `max`, or the default when unset.
template <class T>
Platform::Error number(const char* name, T& out, T max) {
  const char* v = Lookup(name);
  if (v == nullptr) return {};
  std::string_view text(v);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no blanks and takes no "+", and it stops at the first character that does not
  // fit, so the end must be compared as well: "30s" parses as 30 but ends at the "s" and is
  // refused. Overflow of T arrives as an error code. With a max of 64, "64" passes while "0" and
  // "65" fail.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > max)
    return Platform::Error(std::string("setting ") + name +
                           " must be a positive whole number up to " + std::to_string(max) +
                           ", got \"" + std::string(text) + "\"");
  out = value;
  return {};
}

// True or false in the forms the command line takes, or the default when
// unset.
Platform::Error boolean(const char* name, bool& out) {
  const char* v = Lookup(name);
  if (v == nullptr) return {};
  // ParseBool has three outcomes: negative for text it does not know, 1 for true, and otherwise
  // false.
  int b = Platform::ParseBool(v);
  if (b < 0)
    return Platform::Error(std::string("setting ") + name +
                           " must be true or false (1, t, T, TRUE, True, 0, f, F, FALSE, False "
                           "also do), got \"" +
                           Platform::Log::Escaped(v) + "\"");
  out = b == 1;
  return {};
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Labels of letters, digits, "-" and "_" (container names have them), at
// most 63 long, neither starting nor ending with "-"; an all-numeric name
// must be an IPv4 address.
bool isHostName(std::string_view host) {
  // 253 characters is the longest a DNS name can be in its dotted text form.
  if (host.empty() || host.size() > 253) return false;
  bool numeric = true;
  // "<=" gives a trailing dot one more pass: for "db." the second pass starts at 3, the size,
  // finds an empty label and refuses the name. After a last label without a dot, start becomes
  // size + 1 and the loop ends.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = std::min(host.find('.', start), host.size());
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-' && c != '_') return false;
      if (c < '0' || c > '9') numeric = false;
    }
    start = dot + 1;
  }
  in_addr v4{};
  return !numeric || ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// "[address]" or "[address%zone]".
bool isBracketedIPv6(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  // The zone is checked and cut off first, because inet_pton parses the bare address:
  // "[fe80::1%eth0]" is tested as zone "eth0" and address "fe80::1". A "%" with nothing after it
  // is refused.
  if (std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
    std::string_view zone = inner.substr(percent + 1);
    if (zone.empty()) return false;
    for (char c : zone)
      if (!isAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    inner = inner.substr(0, percent);
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, std::string(inner).c_str(), &v6) == 1;
}

// libpq would read a comma as a list of hosts.
bool isSocketDirectory(std::string_view host) {
  if (host.empty() || host.front() != '/') return false;
  // The cast matters where char is signed: bytes of a UTF-8 path above 0x7f would be negative and
  // be taken for control characters.
  for (char c : host)
    if (c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// A host of a list: a socket directory stands only alone.
bool usableListedHost(std::string_view host) {
  return isHostName(host) || isBracketedIPv6(host);
}

// The hosts of QUORVEL_DB_HOST: one host in any of its forms, or a
// comma-separated list of names and addresses; the error names the setting.
Platform::Error checkDbHost(std::string_view text) {
  const auto bad = [&](std::string why) {
    return Platform::Error("setting QUORVEL_DB_HOST " + std::move(why) + ", got \"" +
                           Platform::Log::Escaped(text) + "\"");
  };
  // Without a comma the text is a single host, the one case in which a socket directory is
  // accepted.
  if (text.find(',') == std::string_view::npos) {
    if (isHostName(text) || isBracketedIPv6(text) || isSocketDirectory(text)) return {};
    return bad(
        "must be a host name, an IPv4 address, an IPv6 address in brackets, the absolute path of "
        "a socket directory, or a comma-separated list of host names and addresses");
  }
  std::size_t count = 0;
  // The count goes up after each pass, so it ends as the number of entries. A trailing comma is
  // caught as an empty host: "db1,db2," has size 8 and gets a third pass at start 8. Blanks are
  // not trimmed, so "db1, db2" fails on " db2"; DbHosts splits the same way and relies on this.
  for (std::size_t start = 0; start <= text.size(); ++count) {
    std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view host = text.substr(start, comma - start);
    if (host.empty()) return bad("has an empty host in its list");
    if (!usableListedHost(host))
      return bad("lists \"" + Platform::Log::Escaped(host) +
                 "\", which is no host name, IPv4 address or IPv6 address in brackets");
    start = comma + 1;
  }
  // Tested after the loop, so a malformed host is reported before an excessive count.
  if (count > kMaxDbHosts)
    return bad("lists " + std::to_string(count) + " hosts, more than " +
               std::to_string(kMaxDbHosts));
  return {};
}

// The entries of a comma-separated list, blanks around them trimmed.
std::vector<std::string_view> listEntries(std::string_view text) {
  // The entries are views into `text`, which must outlive them. Empty entries are kept for the
  // caller to judge: "a,,b" gives three, and an empty text gives one empty entry, not none.
  std::vector<std::string_view> entries;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = std::min(text.find(',', start), text.size());
    entries.push_back(Platform::TrimBlanks(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return entries;
}

// Uses the same splitter and parser as AllowedOriginList, so a list that passes here loses no
// entry there. Keep the two in step.
Platform::Error checkAllowedOrigins(std::string_view text) {
  const auto bad = [&](std::string why) {
    return Platform::Error("setting QUORVEL_ALLOWED_ORIGINS " + std::move(why) + ", got \"" +
                           Platform::Log::Escaped(text) + "\"");
  };
  for (std::string_view entry : listEntries(text)) {
    if (entry.empty()) return bad("has an empty origin in its list");
    if (!Platform::Url::ParseOrigin(entry))
      return bad("lists \"" + Platform::Log::Escaped(entry) +
                 "\", which is no origin: http:// or https://, a host and an optional port, "
                 "nothing after them");
  }
  return {};
}

// "1.2.3.4:9090" or "[::1]:9090": a literal address (no name, no zone) and a
// port from 1 to 65535, split into the address without brackets and the port.
bool splitListenAddress(std::string_view text, std::string& address, unsigned short& port) {
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:9090" splits into "[::1]" and "9090". Without brackets, "::1:9090" leaves "::1", which
  // then fails as IPv4.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon), digits = text.substr(colon + 1);
  // Wider than a port, so that 65536 is seen as too large instead of wrapping to 0.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || ec != std::errc() ||
      end != digits.data() + digits.size() || value == 0 || value > 65535)
    return false;
  std::string inner(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    inner = std::string(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
  } else {
    in_addr v4{};
    if (::inet_pton(AF_INET, inner.c_str(), &v4) != 1) return false;
  }
  // The outputs are written after both halves have passed; on false they keep what the caller put
  // there, which AdminEndpoint depends on.
  address = std::move(inner);
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

// Splits a text that checkDbHost has accepted, so a leading "[" is enough to know that a closing
// one ends the host. Brackets go and a zone stays: "[::1],db2" gives "::1" and "db2", and
// "[fe80::1%eth0]" gives "fe80::1%eth0".
std::vector<std::string> Settings::DbHosts() const {
  std::vector<std::string> hosts;
  for (std::size_t start = 0; start <= DbHost.size();) {
    std::size_t comma = std::min(DbHost.find(',', start), DbHost.size());
    std::string host = DbHost.substr(start, comma - start);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    hosts.push_back(std::move(host));
    start = comma + 1;
  }
  return hosts;
}

Platform::Pg::ConnectParams Settings::DatabaseParams() const {
  std::vector<std::string> hosts = DbHosts();
  std::string host;
  // Joins the hosts again rather than passing DbHost on, because libpq wants IPv6 addresses
  // without brackets: "[::1],db2" becomes "::1,db2".
  for (const auto& h : hosts) host += (host.empty() ? "" : ",") + h;
  Platform::Pg::ConnectParams params{{{"host", host},
                                      {"port", "5432"},  // libpq takes one port for every host
                                      {"user", "postgres"},
                                      {"password", DbPassword},
                                      {"dbname", DbName}}};
  // Of several hosts (a primary and its standbys) only the one that takes
  // writes will do, and after a failover that is another one.
  if (hosts.size() > 1) params.Values.emplace_back("target_session_attrs", "read-write");
  return params;
}

// The settings hold plain numbers of seconds, which get their unit here; KeepalivesCount is a
// number of probes and passes as it is.
Platform::Pg::Liveness Settings::DbLiveness() const {
  return {.TcpUserTimeout = std::chrono::seconds(DbTcpUserTimeout),
          .KeepalivesIdle = std::chrono::seconds(DbKeepalivesIdle),
          .KeepalivesInterval = std::chrono::seconds(DbKeepalivesInterval),
          .KeepalivesCount = DbKeepalivesCount,
          .AnswerTimeout = std::chrono::seconds(DbAnswerTimeout),
          .PingInterval = std::chrono::seconds(DbPingInterval)};
}

// Returns the origins as ParseOrigin gives them, not as they were typed. An entry that does not
// parse is skipped without a word, so errors have to be reported earlier, by checkAllowedOrigins.
std::vector<std::string> Settings::AllowedOriginList() const {
  std::vector<std::string> origins;
  if (AllowedOrigins.empty()) return origins;
  for (std::string_view entry : listEntries(AllowedOrigins))
    if (auto origin = Platform::Url::ParseOrigin(entry)) origins.push_back(std::move(*origin));
  return origins;
}

// The result of the split is ignored on purpose: with an empty AdminAddr the pair stays at "" and
// port 0. A valid address cannot have port 0, so callers can tell the two apart.
std::pair<std::string, unsigned short> Settings::AdminEndpoint() const {
  std::pair<std::string, unsigned short> endpoint;
  splitListenAddress(AdminAddr, endpoint.first, endpoint.second);
  return endpoint;
}

namespace {

// Upper bounds for the table's rows: one day in seconds (86400) and 2^40 bytes.
constexpr int kMaxSeconds = 24 * 3600;
constexpr std::size_t kMaxBytes = std::size_t{1} << 40;

// T comes from the member pointer, and the row's Max is cast to it, so a Max must fit the type of
// its field or the bound itself would change.
template <class T>
Platform::Error readNumber(const SettingRow& row, T Settings::*field, Settings& s) {
  return number<T>(row.Name.data(), s.*field, static_cast<T>(row.Max));
}

}  // namespace

const std::vector<SettingRow>& SettingRows() {
  using F = SettingRow::Field;
  // The order of the rows decides which error is reported first. Names are passed on through
  // data() to getenv, so each must view a NUL-terminated literal. Rows made with F() point at no
  // field; they are listed here but read by LoadSeederSettings.
  static const std::vector<SettingRow> rows = {
      {"QUORVEL_DB_HOST", F(&Settings::DbHost), SettingRow::Kind::Required},
      {"QUORVEL_DB_PASSWORD", F(&Settings::DbPassword), SettingRow::Kind::Required},
      {"QUORVEL_DB_NAME", F(&Settings::DbName)},
      {"QUORVEL_ATTACHMENTS_DIR", F(&Settings::AttachmentsDir)},
      {"QUORVEL_APP_DIR", F(&Settings::AppDir), SettingRow::Kind::Optional, 0,
       "`app` beside the executable, else `../share/quorvel/app` from it"},
      {"QUORVEL_MAX_BODY_BYTES", F(&Settings::MaxBodyBytes), SettingRow::Kind::Number, kMaxBytes},
      {"QUORVEL_READ_HEADER_TIMEOUT", F(&Settings::ReadHeaderTimeout), SettingRow::Kind::Number,
       kMaxSeconds},
      {"QUORVEL_IDLE_TIMEOUT", F(&Settings::IdleTimeout), SettingRow::Kind::Number, kMaxSeconds},
      {"QUORVEL_SHUTDOWN_TIMEOUT", F(&Settings::ShutdownTimeout), SettingRow::Kind::Number,
       kMaxSeconds},
      {"QUORVEL_THREADS", F(&Settings::Threads), SettingRow::Kind::Number, 1024, "half the cores"},
      {"QUORVEL_MAX_CONNECTIONS", F(&Settings::MaxConnections), SettingRow::Kind::Number, 1u << 24},
      {"QUORVEL_BODY_MEMORY", F(&Settings::BodyMemory), SettingRow::Kind::Number, kMaxBytes},
      {"QUORVEL_DB_CONNECTIONS", F(&Settings::DbConnectionsPerLoop), SettingRow::Kind::Number, 64},
      {"QUORVEL_STATEMENT_TIMEOUT", F(&Settings::StatementTimeout), SettingRow::Kind::Number,
       kMaxSeconds},
      {"QUORVEL_DB_ANSWER_TIMEOUT", F(&Settings::DbAnswerTimeout), SettingRow::Kind::Number,
       kMaxSeconds},
      {"QUORVEL_DB_PING_INTERVAL", F(&Settings::DbPingInterval), SettingRow::Kind::Number,
       kMaxSeconds},
      {"QUORVEL_DB_TCP_USER_TIMEOUT", F(&Settings::DbTcpUserTimeout), SettingRow::Kind::Number,
       kMaxSeconds},
      {"QUORVEL_DB_KEEPALIVES_IDLE", F(&Settings::DbKeepalivesIdle), SettingRow::Kind::Number,
       kMaxSeconds},
      {"QUORVEL_DB_KEEPALIVES_INTERVAL", F(&Settings::DbKeepalivesInterval),
       SettingRow::Kind::Number, kMaxSeconds},
      {"QUORVEL_DB_KEEPALIVES_COUNT", F(&Settings::DbKeepalivesCount), SettingRow::Kind::Number,
       100},
      {"QUORVEL_HASH_QUEUE", F(&Settings::HashQueuePerCore), SettingRow::Kind::Number, 1u << 16},
      {"QUORVEL_COOKIE_SECURE", F(&Settings::CookieSecure), SettingRow::Kind::Boolean},
      {"QUORVEL_ALLOWED_ORIGINS", F(&Settings::AllowedOrigins), SettingRow::Kind::Optional, 0,
       "none"},
      {"QUORVEL_ADMIN_ADDR", F(&Settings::AdminAddr), SettingRow::Kind::Address},
      {kSeedPassword, F(), SettingRow::Kind::Seeding, 0, "required for seeding"},
      {kSeedPlaceholder, F(), SettingRow::Kind::Seeding, 0, "required for seeding"},
      {kSeedPublicKey, F(), SettingRow::Kind::Seeding, 0, "the built-in key"},
  };
  return rows;
}

// An override wins, then "required", and last the field's value in a fresh Settings, so the text
// follows the real defaults and never the environment. Strings and booleans come out in backticks,
// numbers bare.
std::string SettingRow::DefaultText() const {
  if (!DefaultOverride.empty()) return std::string(DefaultOverride);
  if (kind == Kind::Required) return "required";
  const Settings defaults;
  return std::visit(
      [&](auto field) -> std::string {
        // Must be `if constexpr`: the lambda is instantiated for monostate too, where
        // `defaults.*field` would not compile.
        if constexpr (std::is_same_v<decltype(field), std::monostate>) {
          return "";
        } else {
          const auto& value = defaults.*field;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>)
            return "`" + value + "`";
          else if constexpr (std::is_same_v<T, bool>)
            return value ? "`true`" : "`false`";
          else
            return std::to_string(value);
        }
      },
      field);
}

// On an error the Settings returned with it is filled only up to the failing row and should not be
// used.
std::pair<Settings, Platform::Error> LoadSettings() {
  Settings s;
  for (const SettingRow& row : SettingRows()) {
    Platform::Error err;
    // Skipped so that a process that seeds nothing can start without the seeder's settings.
    if (row.kind == SettingRow::Kind::Seeding) continue;
    if (row.kind == SettingRow::Kind::Number) {
      std::visit(
          [&](auto field) {
            if constexpr (!std::is_same_v<decltype(field), std::monostate>) {
              using T = std::decay_t<decltype(s.*field)>;
              // std::visit instantiates this for each field type, and number() has no meaning for
              // strings and booleans, so they are dropped at compile time. A Number row pointing
              // at such a field would therefore be read by nobody, without an error.
              if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, bool>)
                err = readNumber(row, field, s);
            }
          },
          row.field);
    } else if (auto* flag = std::get_if<bool Settings::*>(&row.field)) {
      // `flag` points at the member pointer held in the variant: one star fetches that pointer,
      // and ".*" applies it to s.
      err = boolean(row.Name.data(), s.**flag);
    } else if (auto* text = std::get_if<std::string Settings::*>(&row.field)) {
      if (row.kind == SettingRow::Kind::Required) {
        err = required(row.Name.data(), s.**text);
      } else if (row.kind == SettingRow::Kind::Address) {
        // Three cases: unset keeps the default, empty replaces it with an empty text, and anything
        // else must split into address and port. Lookup would merge the first two. The split parts
        // are dropped; the whole text is stored and AdminEndpoint splits it again.
        if (const char* v = std::getenv(row.Name.data())) {  // empty is meaningful here
          std::string address;
          unsigned short port = 0;
          if (*v != 0 && !splitListenAddress(v, address, port))
            err = Platform::Error(std::string("setting ") + row.Name.data() +
                                  " must be an IPv4 address or an IPv6 address in brackets, a "
                                  "colon and a port from 1 to 65535, or empty, got \"" +
                                  Platform::Log::Escaped(v) + "\"");
          else
            s.**text = v;
        }
      } else if (const char* v = Lookup(row.Name.data()))
        s.** text = v;
    }
    if (err) return {s, err};
    // Runs straight after the row is read, so its error keeps its place in the table's order.
    if (row.Name == "QUORVEL_DB_HOST")
      if (auto hostErr = checkDbHost(s.DbHost)) return {s, hostErr};
    // Empty means no origins; the check would refuse it for its single empty entry.
    if (row.Name == "QUORVEL_ALLOWED_ORIGINS" && !s.AllowedOrigins.empty())
      if (auto originsErr = checkAllowedOrigins(s.AllowedOrigins)) return {s, originsErr};
  }
  return {s, {}};
}

// The port comes from a constant, so no environment variable moves it; the rest is copied, with
// seconds given their unit.
Platform::Http::ServerOptions Settings::ServerOptions() const {
  Platform::Http::ServerOptions options;
  options.Port = kPort;
  options.MaxBodyBytes = MaxBodyBytes;
  options.ReadHeaderTimeout = std::chrono::seconds(ReadHeaderTimeout);
  options.IdleTimeout = std::chrono::seconds(IdleTimeout);
  options.ShutdownTimeout = std::chrono::seconds(ShutdownTimeout);
  options.Threads = Threads;
  options.MaxConnections = MaxConnections;
  options.BodyMemory = BodyMemory;
  return options;
}

Platform::Pg::PoolOptions Settings::PoolOptions() const {
  Platform::Pg::PoolOptions options;
  options.ConnectionsPerLoop = DbConnectionsPerLoop;
  options.StatementTimeout = std::chrono::seconds(StatementTimeout);
  // A fixed constant, unlike the timeouts around it, which are settings.
  options.ConnectTimeout = kDbConnectTimeout;
  options.Health = DbLiveness();
  return options;
}

// Returns the shared object itself, not a copy: a reference kept across SetCurrentSettings shows
// the new values, and views into its old strings may dangle.
const Settings& CurrentSettings() {
  return current();
}
// Replaces the shared object in place, without a lock and without checking the values, so call it
// with a result of LoadSettings that had no error, before other threads start reading.
void SetCurrentSettings(Settings settings) {
  current() = std::move(settings);
}

}  // namespace Config
