/*
 * Builds the named list of statements and renders it as text. All collects the entries store by
 * store, each store adding its own through Add or, for a write plan, AddPlan.
 */
#include "Database/Statements.hpp"

#include <cctype>

namespace Database::Statements {

namespace {

// "insert attachments" for INSERT INTO "attachments" ..., and so on.
std::string describe(std::string_view sql) {
  // Without a space, find gives npos and substr takes the whole text, so a lone COMMIT becomes
  // "commit".
  std::string verb(sql.substr(0, sql.find(' ')));
  for (char& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first quoted identifier is taken as the table; with no complete pair of quotes the verb
  // stands alone.
  auto open = sql.find('"');
  auto close = open == std::string_view::npos ? open : sql.find('"', open + 1);
  if (close == std::string_view::npos) return verb;
  return verb + " " + std::string(sql.substr(open + 1, close - open - 1));
}

}  // namespace

// The order of these calls is the order of the rendered entries, so changing it changes the
// output.
List All() {
  List list;
  AddUsers(list);
  AddSessions(list);
  AddFriendRequests(list);
  AddConversations(list);
  AddMessages(list);
  AddNotices(list);
  return list;
}

std::string Render(const List& list) {
  std::string out =
      "-- Every statement the server's store operations send, exactly as sent\n"
      "-- (src/Database/Statements.hpp says which shapes are listed). Written by\n"
      "-- scripts/statements; tests/Database/StatementsTest.cpp fails when a\n"
      "-- statement differs from its entry.\n";
  for (const auto& e : list) out += "\n-- " + e.Name + "\n" + e.Sql + ";\n";
  return out;
}

void Add(List& list, std::string name, std::string_view sql) {
  list.push_back({std::move(name), std::string(sql)});
}

std::string Count(std::size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

// Nothing is executed here; the plan is only read for its statement texts.
void AddPlan(List& list, std::string_view name, const Store::Plan& plan) {
  for (const auto& q : plan.Statements())
    Add(list, std::string(name) + ": " + describe(*q.Sql), *q.Sql);
}

}  // namespace Database::Statements
