/*
 * Builds the statement fragments and parameter lists that the templates of StoreSql.hpp put
 * together. InsertSql and InsertParams both ask BindsAsArrays, so the placeholders in a text and
 * the parameters bound to it change form at the same row count.
 */
#include "Database/StoreSql.hpp"

#include "Config/Constants.hpp"

namespace Database::Store {

namespace Pg = Platform::Pg;

bool BindsAsArrays(std::size_t rows) {
  return rows > kMaxListedRows;
}

// Needs at least one value: 0 would give IN (), which PostgreSQL rejects as a syntax error.
std::string InCondition(std::string_view column, std::size_t values) {
  std::string out = Quote(column);
  if (values == 1) return out + " = $1";
  out += " IN (";
  for (std::size_t i = 1; i <= values; ++i) {
    if (i > 1) out += ", ";
    QUORVEL_FALSE_RESTRICT_BEGIN
    out += "$" + std::to_string(i);
    QUORVEL_FALSE_RESTRICT_END
  }
  return out + ")";
}

std::string PageClause(std::string_view condition, std::string_view order) {
  return " WHERE " + std::string(condition) + " ORDER BY " + std::string(order) + " LIMIT " +
         std::to_string(Config::kPageSize) + " OFFSET $2";
}

Pg::Param ArrayOf(const std::vector<const Pg::Param*>& values) {
  std::string text = "{";
  bool secret = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
    secret = secret || values[i]->Secret;
    if (!values[i]->Text) {
      text += "NULL";
      continue;
    }
    // Every element quoted, so that a text such as NULL or {} stays a text.
    text += "\"";
    for (char c : *values[i]->Text) {
      // Inside quotes only these two characters need a backslash: a"b is written as "a\"b".
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += "\"";
  }
  text += "}";
  return Pg::Text(std::move(text), secret);
}

Pg::Params InsertParams(Pg::Params rowMajor, std::size_t rows, std::size_t columns) {
  if (!BindsAsArrays(rows)) return rowMajor;
  Pg::Params arrays;
  arrays.reserve(columns);
  std::vector<const Pg::Param*> column(rows);
  for (std::size_t c = 0; c < columns; ++c) {
    // Row r's value of column c sits at r * columns + c: with 3 columns, array 1 collects values
    // 1, 4, 7 and so on.
    for (std::size_t r = 0; r < rows; ++r) column[r] = &rowMajor[r * columns + c];
    arrays.push_back(ArrayOf(column));
  }
  return arrays;
}

const std::string& ConflictDoNothing() {
  static const std::string text = " ON CONFLICT DO NOTHING";
  return text;
}

// InsertSql's cache is keyed by the address of this text, so each call must return the same
// object.
const std::string& ConflictFails() {
  static const std::string text;
  return text;
}

}  // namespace Database::Store
