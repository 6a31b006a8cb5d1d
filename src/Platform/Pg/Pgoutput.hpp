// The messages of PostgreSQL's built-in logical decoding plugin `pgoutput`
// (protocol version 1, text values), as they arrive in a replication
// stream's XLogData: transactions as their row changes, handed over whole
// at their commit, in commit order.
//
// The decoder keeps what the stream told it of each relation (its name and
// columns) and the transaction being read. What a follower of a
// publication does not expect (a delete, a truncate, a type message, a
// message of an unknown kind, a message cut short) is reported as a
// surprise, with a text that names it; the decoder stays usable, and the
// surprise's own changes are left out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Platform::Pg {

// A position in the write-ahead log.
using Lsn = std::uint64_t;

// "16/B374D848", as PostgreSQL writes an LSN.
std::string LsnText(Lsn lsn);
// nullopt for any other form.
std::optional<Lsn> ParseLsn(std::string_view text);

struct Relation {
  struct Column {
    std::string Name;
    std::uint32_t Type = 0;  // the type's oid
  };
  std::uint32_t Id = 0;
  std::string Namespace;  // "" for pg_catalog
  std::string Name;
  std::vector<Column> Columns;

  // The column's position, or -1.
  int Find(std::string_view column) const;
};

struct RowChange {
  enum class Kind { Insert, Update };
  Kind What = Kind::Insert;
  std::shared_ptr<const Relation> Of;  // as the stream described it before the change
  // The new row's values in text form, by column position; nullopt for NULL
  // and for an unchanged value the stream left out (TOAST).
  std::vector<std::optional<std::string>> Values;

  const std::optional<std::string>* Value(std::string_view column) const;
};

struct Transaction {
  std::uint32_t Xid = 0;  // as the begin message gives it: 32 bits
  Lsn CommitLsn = 0;
  Lsn EndLsn = 0;  // the end of its commit record: what a standby confirms
  std::vector<RowChange> Changes;
};

class PgoutputDecoder {
 public:
  struct Outcome {
    std::optional<Transaction> Committed;  // a commit ended a transaction
    std::string Surprise;                  // empty unless something unexpected came
  };

  // One message of the plugin (the bytes after XLogData's header).
  Outcome Feed(std::string_view message);

  // Whether a transaction has begun and not yet committed.
  bool InTransaction() const { return open_.has_value(); }

 private:
  Outcome relation(std::string_view body);
  Outcome change(char kind, std::string_view body);

  std::unordered_map<std::uint32_t, std::shared_ptr<const Relation>> relations_;
  std::optional<Transaction> open_;
};

}  // namespace Platform::Pg
