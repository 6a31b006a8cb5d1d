/*
 * Brings the database's schema up to the definitions in Tables() while holding a session lock. For
 * each table migrateTables asks the catalog whether it exists, then creates it whole or completes
 * it column by column and key by key, and last adds its missing indexes; MigratePublication
 * follows once every table is done. The first error ends the run and leaves the statements before
 * it in effect, so the next start finds them done and goes on from there.
 */
#include <algorithm>
#include <optional>

#include "Database/Database.hpp"
#include "Database/Notices.hpp"
#include "Database/Schema.hpp"
#include "Platform/Log.hpp"
#include "Platform/Warnings.hpp"

namespace Database {

namespace {

using Platform::Error;
using Platform::Pg::Executor;
using Platform::Pg::Format;
using Platform::Pg::Params;
using Platform::Pg::Text;

// Quotes keep the name's case and let a reserved word serve as a name. The name goes in unescaped,
// so it must hold no double quote.
std::string quoted(std::string_view name) {
  QUORVEL_FALSE_RESTRICT_BEGIN
  return "\"" + std::string(name) + "\"";
  QUORVEL_FALSE_RESTRICT_END
}

std::string definition(const ColumnDef& c) {
  std::string d = std::string(c.Type);
  if (c.NotNull) d += " NOT NULL";
  if (c.Unique) d += " UNIQUE";
  // An empty Default means no default. Any other is written as a quoted text which the database
  // converts to the column's type: 0 becomes DEFAULT '0'.
  if (!c.Default.empty()) d += " DEFAULT '" + std::string(c.Default) + "'";
  return d;
}

std::string foreignKey(const ForeignKeyDef& fk) {
  return "CONSTRAINT " + quoted(fk.Name) + " FOREIGN KEY (" + quoted(fk.Column) + ") REFERENCES " +
         quoted(fk.References) + "(" + quoted(fk.ReferencedColumn) + ")";
}

// A count query's answer.
std::pair<long, Error> count(Executor& conn, const char* sql, Params params) {
  auto [r, err] = conn.Exec(sql, params, Format::Text);
  if (err) return {0, err};
  // Text format gives digits for atol, and the copy into a string ends them with NUL. An answer
  // without rows counts as 0.
  return {r.Rows() > 0 ? std::atol(std::string(r.Bytes(0, 0)).c_str()) : 0, Error{}};
}

Error exec(Executor& conn, const std::string& sql) {
  return conn.Exec(sql, {}, Format::Text).second;
}

struct ExistingColumn {
  std::string Name;
  std::string Type;  // the database's type name (udt_name)
  bool Nullable = true;
  std::optional<std::string> Default;
  bool HasComment = false;
  bool Unique = false;
};

std::pair<std::vector<ExistingColumn>, Error> existingColumns(Executor& conn,
                                                              std::string_view table) {
  static constexpr const char* kColumns =
      "SELECT c.column_name, c.udt_name, c.is_nullable = 'YES', c.column_default, "
      "col_description(format('%I.%I', c.table_schema, c.table_name)::regclass::oid, "
      "c.ordinal_position) IS NOT NULL, c.character_maximum_length, c.numeric_precision "
      "FROM information_schema.columns c WHERE c.table_catalog = current_database() AND "
      "c.table_schema = CURRENT_SCHEMA() AND c.table_name = $1 ORDER BY c.ordinal_position";
  // Only constraints of type UNIQUE are found; a primary key or a unique index created on its own
  // does not count.
  static constexpr const char* kUnique =
      "SELECT DISTINCT ccu.column_name FROM information_schema.table_constraints tc "
      "JOIN information_schema.constraint_column_usage ccu USING (constraint_schema, "
      "constraint_catalog, table_name, constraint_name) WHERE tc.constraint_type = 'UNIQUE' AND "
      "tc.table_catalog = current_database() AND tc.table_schema = CURRENT_SCHEMA() AND "
      "tc.table_name = $1";
  std::vector<ExistingColumn> columns;
  Params params{Text(std::string(table))};
  auto [r, err] = conn.Exec(kColumns, params, Format::Text);
  if (err) return {columns, err};
  for (int i = 0; i < r.Rows(); ++i) {
    ExistingColumn c;
    c.Name = r.Bytes(i, 0);
    c.Type = r.Bytes(i, 1);
    c.Nullable = r.Bytes(i, 2) == "t";
    if (!r.IsNull(i, 3)) c.Default = std::string(r.Bytes(i, 3));
    c.HasComment = r.Bytes(i, 4) == "t";
    columns.push_back(std::move(c));
  }
  auto [u, uerr] = conn.Exec(kUnique, params, Format::Text);
  if (uerr) return {columns, uerr};
  for (int i = 0; i < u.Rows(); ++i)
    for (auto& c : columns)
      if (c.Name == u.Bytes(i, 0)) c.Unique = true;
  return {columns, Error{}};
}

// A default's text without a trailing type cast and without its quotes:
// 'no_expiry'::text reads as no_expiry.
std::string defaultText(std::string text) {
  // Takes casts off from the end: 'a'::character varying::text loses ::text, then ::character
  // varying. In 'a::b' a quote follows the last ::, so it belongs to the text and the loop stops.
  for (;;) {
    auto cast = text.rfind("::");
    if (cast == std::string::npos || text.find('\'', cast) != std::string::npos) break;
    text.erase(cast);
  }
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    text = text.substr(1, text.size() - 2);
  return text;
}

Error alterColumn(Executor& conn, const TableDef& table, const ColumnDef& want,
                  const ExistingColumn& have) {
  bool nullMismatch = have.Nullable && want.NotNull;
  bool uniqueMismatch = have.Unique != want.Unique;
  // A column with no default never differs here, so a missing default is not added.
  bool defaultMismatch = have.Default && defaultText(*have.Default) != want.Default;
  // The type is not tested, so a different type alone changes nothing. It is corrected below when
  // another difference, or a comment on the column, leads past this line.
  if (!nullMismatch && !uniqueMismatch && !defaultMismatch && !have.HasComment) return {};

  std::string alter = "ALTER TABLE " + quoted(table.Name) + " ALTER COLUMN " + quoted(want.Name);
  if (have.Type != want.Type)
    if (auto err = exec(conn, alter + " TYPE " + std::string(want.Type))) return err;
  // Equal flags mean a mismatch: nullable but wanted NOT NULL sets it, not nullable but wanted
  // nullable drops it. Setting it fails while rows hold NULL.
  if (have.Nullable == want.NotNull)
    if (auto err = exec(conn, alter + (want.NotNull ? " SET NOT NULL" : " DROP NOT NULL")))
      return err;
  // Only a missing uniqueness is added. An extra one is left alone: adding a
  // second constraint of the fixed name would fail on every later start.
  if (want.Unique && !have.Unique) {
    // Table t and column c give idx_t_c. Adding the constraint fails if rows repeat a value, and
    // that error ends the migration.
    std::string name = "idx_" + std::string(table.Name) + "_" + std::string(want.Name);
    if (auto err = exec(conn, "ALTER TABLE " + quoted(table.Name) + " ADD CONSTRAINT " +
                                  quoted(name) + " UNIQUE(" + quoted(want.Name) + ")"))
      return err;
  }
  if (defaultMismatch && !want.Default.empty())
    if (auto err = exec(conn, alter + " SET DEFAULT '" + std::string(want.Default) + "'"))
      return err;
  return {};
}

Error createTable(Executor& conn, const TableDef& t) {
  std::string sql = "CREATE TABLE " + quoted(t.Name) + " (";
  // Each column ends with a comma because the PRIMARY KEY clause always follows, so a table needs
  // at least one key column.
  for (const auto& c : t.Columns) sql += quoted(c.Name) + " " + definition(c) + ",";
  std::string key;
  for (const auto& c : t.Columns)
    if (c.PrimaryKey) key += (key.empty() ? "" : ", ") + quoted(c.Name);
  sql += "PRIMARY KEY (" + key + ")";
  QUORVEL_FALSE_RESTRICT_BEGIN
  for (const auto& fk : t.ForeignKeys) sql += "," + foreignKey(fk);
  QUORVEL_FALSE_RESTRICT_END
  sql += ")";
  return exec(conn, sql);
}

Error completeTable(Executor& conn, const TableDef& t) {
  auto [columns, err] = existingColumns(conn, t.Name);
  if (err) return err;
  for (const auto& want : t.Columns) {
    auto have = std::find_if(columns.begin(), columns.end(),
                             [&](const ExistingColumn& c) { return c.Name == want.Name; });
    if (have == columns.end()) {
      // A NOT NULL column without a default can be added only to a table without rows; otherwise
      // the database refuses it.
      if (auto e = exec(conn, "ALTER TABLE " + quoted(t.Name) + " ADD " + quoted(want.Name) + " " +
                                  definition(want)))
        return e;
    } else if (!want.PrimaryKey) {
      // Existing primary key columns are never altered.
      if (auto e = alterColumn(conn, t, want, *have)) return e;
    }
  }
  // Keys come after the columns, since one may rest on a column just added. They are matched by
  // name alone, so a changed definition under an old name is not noticed.
  for (const auto& fk : t.ForeignKeys) {
    auto [n, e] = count(conn,
                        "SELECT count(*) FROM information_schema.table_constraints WHERE "
                        "constraint_schema = CURRENT_SCHEMA() AND table_name = $1 AND "
                        "constraint_name = $2",
                        {Text(std::string(t.Name)), Text(std::string(fk.Name))});
    if (e) return e;
    if (n == 0)
      if (auto ae = exec(conn, "ALTER TABLE " + quoted(t.Name) + " ADD " + foreignKey(fk)))
        return ae;
  }
  return {};
}

Error createIndexes(Executor& conn, const TableDef& t) {
  // Indexes too are matched by name: a changed Definition needs a new name to take effect.
  for (const auto& index : t.Indexes) {
    auto [n, err] = count(conn,
                          "SELECT count(*) FROM pg_indexes WHERE schemaname = CURRENT_SCHEMA() "
                          "AND tablename = $1 AND indexname = $2",
                          {Text(std::string(t.Name)), Text(index.Name)});
    if (err) return err;
    if (n == 0)
      if (auto e = exec(conn, "CREATE INDEX " + quoted(index.Name) + " ON " + quoted(t.Name) + " " +
                                  index.Definition))
        return e;
  }
  return {};
}

// Servers started at once against a new database would each find a table
// missing and create it, and all but one would fail. A session lock of the
// database's own makes them migrate one after another: a later one finds
// the schema made. Lock and unlock are reads, so they go to the same
// connection of the loop; if that connection is lost the database releases
// the lock with it.
constexpr const char* kLockMigration = "SELECT pg_advisory_lock(7104854325474316908)";
// The number must equal the one in kLockMigration, or the lock stays held.
constexpr const char* kUnlockMigration = "SELECT pg_advisory_unlock(7104854325474316908)";

Error migrateTables(Executor& conn) {
  // createTable writes foreign keys into the CREATE TABLE, so another table it references must
  // come earlier in this order.
  for (const auto& t : MigrationOrder(Tables())) {
    auto [n, cerr] = count(conn,
                           "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                           "CURRENT_SCHEMA() AND table_name = $1 AND table_type = 'BASE TABLE'",
                           {Text(std::string(t.Name))});
    if (cerr) return cerr;
    if (auto e = n > 0 ? completeTable(conn, t) : createTable(conn, t)) return e;
    if (auto e = createIndexes(conn, t)) return e;
  }
  return {};
}

}  // namespace

Error Migrate(Platform::Pg::Pool& pool) {
  if (auto err = exec(pool, kLockMigration)) return err;
  // Kept and not returned at once, so that the unlock below runs after a failure too.
  Error err = migrateTables(pool);
  if (!err) err = MigratePublication(pool);
  // Held on past this, the lock would keep every other instance's start-up
  // waiting until this process ends.
  if (auto unlockErr = exec(pool, kUnlockMigration))
    Platform::Log::Print("Could not release the migration lock: " + unlockErr.message());
  return err;
}

}  // namespace Database
