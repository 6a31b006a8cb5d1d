// The schema as the record declarations define it: tables, columns with
// their types and constraints, foreign keys and listing indexes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Models/Models.hpp"
#include "Platform/Fields.hpp"

namespace Database {

struct ColumnDef {
  std::string_view Name;
  std::string_view Type;  // uuid, text or timestamptz
  bool NotNull = false;
  bool Unique = false;
  bool PrimaryKey = false;
  std::string_view Default;  // "" for none
};

struct ForeignKeyDef {
  std::string_view Name;
  std::string_view Column;
  std::string_view References;        // the referenced table
  std::string_view ReferencedColumn;  // its primary key
};

struct IndexDef {
  std::string Name;
  std::string Definition;  // the quoted column list in parentheses, DESC where descending
};

struct TableDef {
  std::string_view Name;
  std::vector<ColumnDef> Columns;
  std::vector<ForeignKeyDef> ForeignKeys;
  std::vector<IndexDef> Indexes;
};

// The column type of a field's C++ type.
template <class T>
constexpr std::string_view ColumnType() {
  if constexpr (std::is_same_v<T, Platform::Uuid> ||
                std::is_same_v<T, std::optional<Platform::Uuid>>)
    return "uuid";
  else if constexpr (std::is_same_v<T, Platform::Time> || std::is_same_v<T, Platform::NullTime>)
    return "timestamptz";
  else
    return "text";  // std::string and text settings such as MessageExpiry
}

// The tables of the models in the order of Models::All, each with the
// foreign keys it holds (a has-many relation's key sits on the other table).
std::vector<TableDef> Tables();

// Tables placed so that each comes after the tables its foreign keys
// reference, depth first in model order.
std::vector<TableDef> MigrationOrder(std::vector<TableDef> tables);

}  // namespace Database
