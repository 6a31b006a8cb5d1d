// The machinery every store operation is built from, driven by the records'
// field tables, in four parts:
//   StoreColumns.hpp  quoted columns, conditions, select lists, and values
//                     encoded into parameters and decoded from results;
//   StoreSql.hpp      statement texts, generated once per shape and cached;
//   StoreRead.hpp     running reads and loading associated records;
//   StoreWrite.hpp    write plans: inserts with their associations, updates.
//
// The store operations (*Store.cpp, declared in Operations.hpp) name only
// their conditions, their order and the relations they load or save; no
// column list is written by hand anywhere. Every statement they send is
// listed by name in tests/Database/statements.sql.
#pragma once

#include "Database/StoreColumns.hpp"
#include "Database/StoreRead.hpp"
#include "Database/StoreSql.hpp"
#include "Database/StoreWrite.hpp"
