/*
 * Turns replication messages into whole transactions and converts log positions to and from text.
 * Feed picks a branch by a message's first byte: a relation message stores a description that
 * later inserts and updates look up by id, and row changes gather in the open transaction between
 * a begin and its commit, which hands it over. Messages must therefore be fed in stream order.
 * Each is read through a cursor that remembers a cut, and that mark is checked before decoder
 * state changes, so a truncated message leaves the state as it was.
 */
#include "Platform/Pg/Pgoutput.hpp"

#include <charconv>
#include <cstdio>

namespace Platform::Pg {

namespace {

// Network-order fields of one message; any read past its end marks it
// short, and every later read gives zero.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}

  bool Short() const { return short_; }
  bool Done() const { return rest_.empty(); }

  // Most significant byte first: the bytes 01 02 give 1 * 256 + 2 = 258. The sizes used here go up
  // to 8, which fills the result.
  std::uint64_t Int(std::size_t size) {
    if (rest_.size() < size) return cut();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(size);
    return v;
  }
  char Byte() { return static_cast<char>(Int(1)); }

  // A NUL-terminated string.
  std::string String() {
    auto end = rest_.find('\0');
    if (end == std::string_view::npos) return cut(), std::string();
    std::string s(rest_.substr(0, end));
    rest_.remove_prefix(end + 1);
    return s;
  }

  // The view points into the message, so a value that outlives it must be copied. Size 0 gives an
  // empty value and marks nothing short.
  std::string_view Bytes(std::size_t size) {
    if (rest_.size() < size) return cut(), std::string_view();
    auto b = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return b;
  }

 private:
  std::uint64_t cut() {
    short_ = true;
    // Dropping the rest makes later reads fail even where a smaller one would still have fitted,
    // so callers can read several fields and check Short() once.
    rest_ = {};
    return 0;
  }

  std::string_view rest_;
  bool short_ = false;
};

PgoutputDecoder::Outcome surprise(std::string text) {
  return {std::nullopt, std::move(text)};
}

const char* kindName(char kind) {
  switch (kind) {
    case 'D': return "a delete";
    case 'T': return "a truncate";
    case 'Y': return "a type message";
    case 'M': return "a logical message";
    case 'O': return "an origin message";
    default: return nullptr;
  }
}

// A tuple's values; false when a value is of a form protocol version 1 does
// not send.
bool readTuple(Fields& f, std::vector<std::optional<std::string>>& values) {
  const auto count = f.Int(2);
  values.clear();
  values.reserve(count);
  for (std::uint64_t i = 0; i < count && !f.Short(); ++i) {
    char form = f.Byte();
    if (form == 'n' || form == 'u') {
      values.emplace_back(std::nullopt);
    } else if (form == 't') {
      auto size = f.Int(4);
      values.emplace_back(std::string(f.Bytes(size)));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string LsnText(Lsn lsn) {
  // Two halves of at most 8 hex digits, the slash and the final NUL need 18 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "%X/%X", static_cast<unsigned>(lsn >> 32),
                static_cast<unsigned>(lsn & 0xffffffffu));
  return text;
}

std::optional<Lsn> ParseLsn(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
  std::uint32_t hi = 0, lo = 0;
  // The whole half must be hex digits that fit 32 bits: "16/B374D848" gives 0x16B374D848, while
  // "1/2/3" fails because the low half stops at the second slash.
  auto half = [](std::string_view part, std::uint32_t& v) {
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    return ec == std::errc() && end == part.data() + part.size();
  };
  if (!half(text.substr(0, slash), hi) || !half(text.substr(slash + 1), lo)) return std::nullopt;
  return (static_cast<Lsn>(hi) << 32) | lo;
}

int Relation::Find(std::string_view column) const {
  for (std::size_t i = 0; i < Columns.size(); ++i)
    if (Columns[i].Name == column) return static_cast<int>(i);
  return -1;
}

// A null pointer means no such column or no description; a column that holds NULL gives a pointer
// to nullopt.
const std::optional<std::string>* RowChange::Value(std::string_view column) const {
  int at = Of ? Of->Find(column) : -1;
  if (at < 0 || static_cast<std::size_t>(at) >= Values.size()) return nullptr;
  return &Values[static_cast<std::size_t>(at)];
}

PgoutputDecoder::Outcome PgoutputDecoder::Feed(std::string_view message) {
  if (message.empty()) return surprise("an empty message");
  const char kind = message[0];
  Fields f(message.substr(1));
  switch (kind) {
    case 'B': {
      f.Int(8);  // the final LSN
      f.Int(8);  // the commit time
      auto xid = static_cast<std::uint32_t>(f.Int(4));
      if (f.Short()) return surprise("a begin message cut short");
      bool nested = open_.has_value();
      // A nested begin replaces the unfinished transaction and discards its changes, so the rows
      // that follow belong to the new one.
      open_.emplace();
      open_->Xid = xid;
      if (nested) return surprise("a begin inside a transaction");
      return {};
    }
    case 'C': {
      f.Int(1);  // flags
      Lsn commit = f.Int(8);
      Lsn end = f.Int(8);
      f.Int(8);  // the commit time
      if (f.Short()) return surprise("a commit message cut short");
      if (!open_) return surprise("a commit outside a transaction");
      Outcome done;
      done.Committed = std::move(open_);
      // A moved-from optional still holds a value; without the reset InTransaction() would stay
      // true and the next begin would count as nested.
      open_.reset();
      done.Committed->CommitLsn = commit;
      done.Committed->EndLsn = end;
      return done;
    }
    case 'R':
      return relation(message.substr(1));
    case 'I':
    case 'U':
      return change(kind, message.substr(1));
    default:
      if (const char* name = kindName(kind)) return surprise(name);
      return surprise("a message of unknown kind '" + std::string(1, kind) + "'");
  }
}

PgoutputDecoder::Outcome PgoutputDecoder::relation(std::string_view body) {
  Fields f(body);
  auto r = std::make_shared<Relation>();
  r->Id = static_cast<std::uint32_t>(f.Int(4));
  r->Namespace = f.String();
  r->Name = f.String();
  f.Int(1);  // replica identity
  const auto count = f.Int(2);
  for (std::uint64_t i = 0; i < count && !f.Short(); ++i) {
    Relation::Column c;
    f.Int(1);  // flags
    c.Name = f.String();
    c.Type = static_cast<std::uint32_t>(f.Int(4));
    f.Int(4);  // type modifier
    r->Columns.push_back(std::move(c));
  }
  if (f.Short()) return surprise("a relation message cut short");
  // A new description replaces the pointer, not the object, so changes already gathered keep the
  // columns they were read with.
  relations_[r->Id] = std::move(r);
  return {};
}

PgoutputDecoder::Outcome PgoutputDecoder::change(char kind, std::string_view body) {
  Fields f(body);
  RowChange row;
  row.What = kind == 'I' ? RowChange::Kind::Insert : RowChange::Kind::Update;
  // A missing relation is reported only after the message has been read, so a cut message is named
  // as cut.
  auto rel = relations_.find(static_cast<std::uint32_t>(f.Int(4)));
  char part = f.Byte();
  if (kind == 'U' && (part == 'K' || part == 'O')) {  // the old row's key or values
    // Read only to step over it; the new row follows behind its own 'N'.
    std::vector<std::optional<std::string>> old;
    if (!readTuple(f, old)) return surprise("a value of unknown form");
    part = f.Byte();
  }
  if (part != 'N' || !readTuple(f, row.Values)) {
    // A cut makes the part or form byte read as 0, which looks like an unknown form, so the cut is
    // tested first.
    if (f.Short()) return surprise("a change message cut short");
    return surprise("a change message of unknown form");
  }
  if (f.Short()) return surprise("a change message cut short");
  if (rel == relations_.end()) return surprise("a change of a relation never described");
  if (!open_) return surprise("a change outside a transaction");
  row.Of = rel->second;
  // Values are found by column position, so a differing count would pair them with the wrong names
  // or none.
  if (row.Values.size() != row.Of->Columns.size())
    return surprise("a change of " + row.Of->Name + " with another number of columns");
  open_->Changes.push_back(std::move(row));
  return {};
}

}  // namespace Platform::Pg
