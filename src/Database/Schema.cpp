/*
 * Derives the schema from the record declarations by walking the fields of each model at compile
 * time. Tables makes two passes over the model list: the first creates a definition per record
 * with its columns and indexes, the second attaches foreign keys, which may belong to a table
 * other than the one being walked. MigrationOrder then rearranges such a list so that it can be
 * created front to back.
 */
#include "Database/Schema.hpp"

#include <algorithm>
#include <functional>

namespace Database {

namespace {

// One index R declares: idx_<table>_<its columns joined by "_"> over
// ("column", "column" DESC, ...).
template <class R, class... K>
IndexDef indexDef(const Platform::IndexField<K...>& index) {
  // For a table t with keys a and b descending, the name becomes idx_t_a_b and the definition
  // ("a", "b" DESC).
  IndexDef def{"idx_" + std::string(R::Table), "("};
  bool first = true;
  auto add = [&](const auto& key) {
    using Key = std::remove_cvref_t<decltype(key)>;
    std::string column(Platform::ColumnOf<typename Key::Record>(key.Member));
    def.Name += "_" + column;
    def.Definition += (first ? "\"" : ", \"") + column + "\"";
    if (key.Direction == Platform::Order::Desc) def.Definition += " DESC";
    first = false;
  };
  // The comma fold visits the keys from left to right, which the separator flag and the column
  // order of the index both depend on.
  std::apply([&](const auto&... key) { (add(key), ...); }, index.Keys);
  def.Definition += ")";
  return def;
}

// The indexes R declares beside its fields (for its listings: without them
// every page reads the whole table).
template <class R>
std::vector<IndexDef> indexesOf() {
  // A record without an Indexes function takes the other branch and gets an empty list.
  if constexpr (requires { R::Indexes(); })
    return std::apply(
        [](const auto&... index) { return std::vector<IndexDef>{indexDef<R>(index)...}; },
        R::Indexes());
  else
    return {};
}

template <class R>
TableDef columnsOf() {
  // Foreign keys start out empty here; foreignKeysOf fills them once all tables exist.
  TableDef t{R::Table, {}, {}, indexesOf<R>()};
  Platform::ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Platform::kIsColumn<F>) {
      // Relations are dropped at compile time, and column fields that are not stored at run time.
      if (field.Stored())
        t.Columns.push_back({field.Column, ColumnType<typename F::Type>(),
                             field.Has(Platform::NotNull), field.Has(Platform::Unique),
                             field.Has(Platform::PrimaryKey), field.Default});
    }
  });
  return t;
}

// A belongs-to key is added to the table of R itself, a has-many key to the table of the listed
// element, pointing back at R. A relation without a constraint name adds nothing.
template <class R>
void foreignKeysOf(std::vector<TableDef>& tables) {
  // The name must already be in the list, as the result is dereferenced unchecked. The reference
  // stays valid because this pass adds no tables.
  auto table = [&](std::string_view name) -> TableDef& {
    return *std::find_if(tables.begin(), tables.end(),
                         [&](const TableDef& t) { return t.Name == name; });
  };
  Platform::ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Platform::kIsBelongsTo<F>) {
      if (!field.ForeignKey.empty())
        table(R::Table).ForeignKeys.push_back(
            {field.ForeignKey, Platform::ColumnOf<R>(field.Reference), F::Type::Table,
             Platform::KeyOf<typename F::Type>().Column});
    } else if constexpr (Platform::kIsHasMany<F>) {
      using A = typename F::Type::value_type::value_type;
      if (!field.ForeignKey.empty())
        table(A::Table).ForeignKeys.push_back({field.ForeignKey,
                                               Platform::ColumnOf<A>(field.Reference), R::Table,
                                               Platform::KeyOf<R>().Column});
    }
  });
}

}  // namespace

std::vector<TableDef> Tables() {
  std::vector<TableDef> tables;
  // The record instances only carry their types into the templates.
  std::apply([&](auto... records) { (tables.push_back(columnsOf<decltype(records)>()), ...); },
             Models::All{});
  std::apply([&](auto... records) { (foreignKeysOf<decltype(records)>(tables), ...); },
             Models::All{});
  return tables;
}

std::vector<TableDef> MigrationOrder(std::vector<TableDef> tables) {
  std::vector<TableDef> ordered;
  std::vector<bool> placed(tables.size(), false);
  // Appends a table only after recursing into those it references. If A references B and the input
  // is A, B, placing A first places B, giving B, A; the later visit to B returns at once.
  std::function<void(std::size_t)> place = [&](std::size_t i) {
    if (placed[i]) return;
    placed[i] = true;  // set first, so a cycle cannot recurse forever
    // A table that references itself is skipped by j != i, and a referenced name not in the list
    // is ignored.
    for (const auto& fk : tables[i].ForeignKeys)
      for (std::size_t j = 0; j < tables.size(); ++j)
        if (tables[j].Name == fk.References && j != i) place(j);
    ordered.push_back(tables[i]);
  };
  for (std::size_t i = 0; i < tables.size(); ++i) place(i);
  return ordered;
}

}  // namespace Database
