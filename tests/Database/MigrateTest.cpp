// The schema that migration creates, read back from the catalogue, and how
// it completes tables that exist already.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Database/Database.hpp"
#include "Support/TestDatabase.hpp"

namespace {

using TestSupport::TestDatabase;

// Opens a pool of its own on each call, so several threads can migrate the same database at once
// with only the database between them, as separate servers would. A failure to open and a failure
// to migrate come back through the same return value, so one ok() at the caller covers both steps.
Platform::Error migrate(const TestDatabase& db) {
  auto [pool, err] = Database::Open(db.Params());
  // Has to come before the dereference below: the pool is used only once opening has succeeded.
  if (err) return err;
  return Database::Migrate(*pool);
}

// Folds a table's columns, in their order, into one string, so that a single comparison covers
// names, types, nullability, defaults and position. A nullable text column email gives "email
// text", and a uuid key gives "id uuid NOT NULL". The table name is pasted into the SQL as it is,
// so pass only plain names such as the keys of the map below.
std::string columnsOf(const TestDatabase& db, const std::string& table) {
  // The coalesce is needed because joining a string with NULL gives NULL, and string_agg skips
  // NULLs: without it, each column that has no default would drop out of the result. udt_name
  // gives the short type names, timestamptz rather than "timestamp with time zone".
  return db.Scalar(
      "SELECT string_agg(column_name || ' ' || udt_name || (CASE WHEN is_nullable = 'NO' THEN "
      "' NOT NULL' ELSE '' END) || coalesce(' DEFAULT ' || column_default, ''), ', ' ORDER BY "
      "ordinal_position) FROM information_schema.columns WHERE table_schema = 'public' AND "
      "table_name = '" + table + "'");
}

// Reads a new database from several sides: tables, columns, constraints, then indexes. A
// deliberate schema change has to be carried into each expectation it touches; a new table, for
// instance, changes the table list, the column map and the count of primary keys.
TEST(Migration, FreshSchemaMatchesTheRecords) {
  TestDatabase db;
  ASSERT_TRUE(migrate(db).ok());

  // Sorting by oid lists the tables in the order they were created, since a new database hands
  // oids out in rising order. Each table stands after those its foreign keys refer to: attachments
  // before users, users before sessions, message_data before messages.
  EXPECT_EQ(db.Scalar("SELECT string_agg(relname, ' ' ORDER BY oid) FROM pg_class WHERE relkind "
                      "= 'r' AND relnamespace = 'public'::regnamespace"),
            "attachments users sessions friend_requests message_data messages "
            "conversation_details conversation_detail_users user_conversations");

  // Column order counts here, as columnsOf sorts by position. Mind the types of the ids:
  // conversation_detail_id is a uuid in conversation_detail_users, where a foreign key backs it,
  // but text in user_conversations, where none does.
  const std::map<std::string, std::string> expected = {
      {"sessions", "id uuid NOT NULL, user_id uuid NOT NULL, expiry timestamptz"},
      {"attachments", "id uuid NOT NULL, file_path text NOT NULL, mimetype text NOT NULL, "
                      "extension text NOT NULL"},
      {"users", "id uuid NOT NULL, username text NOT NULL, password text NOT NULL, email text, "
                "asymmetric_private_key text NOT NULL, asymmetric_public_key text NOT NULL, "
                "symmetric_key text NOT NULL, attachment_id uuid, message_expiry_default text "
                "DEFAULT 'no_expiry'::text"},
      {"friend_requests", "id uuid NOT NULL, user_id uuid NOT NULL, friend_id text NOT NULL, "
                          "friend_username text, friend_image_path text, "
                          "friend_public_asymmetric_key text, symmetric_key text NOT NULL, "
                          "accepted_at timestamptz, created_at timestamptz NOT NULL"},
      {"message_data", "id uuid NOT NULL, data text, attachment_id uuid, sender_id text NOT NULL, "
                       "symmetric_key text NOT NULL"},
      {"messages", "id uuid NOT NULL, message_data_id uuid, symmetric_key text NOT NULL, "
                   "association_key text NOT NULL, expiry_raw text, expiry timestamptz, "
                   "created_at timestamptz NOT NULL"},
      {"conversation_details", "id uuid NOT NULL, name text NOT NULL, two_user text NOT NULL, "
                               "attachment_id uuid, message_expiry_default text DEFAULT "
                               "'no_expiry'::text"},
      {"conversation_detail_users", "id uuid NOT NULL, conversation_detail_id uuid NOT NULL, "
                                    "user_id text NOT NULL, username text NOT NULL, admin text "
                                    "NOT NULL, association_key text NOT NULL, public_key text "
                                    "NOT NULL"},
      {"user_conversations", "id uuid NOT NULL, user_id uuid NOT NULL, conversation_detail_id "
                             "text NOT NULL, admin text NOT NULL, symmetric_key text NOT NULL, "
                             "created_at timestamptz NOT NULL"},
  };
  // EXPECT rather than ASSERT, so one table that differs does not hide the others; the streamed
  // name tells which it was.
  for (const auto& [table, columns] : expected) EXPECT_EQ(columnsOf(db, table), columns) << table;

  // Keys: a primary key on id everywhere, one unique constraint, eight
  // foreign keys without actions.
  EXPECT_EQ(db.Scalar("SELECT string_agg(conname || ':' || pg_get_constraintdef(oid), ' | ' ORDER "
                      "BY conname) FROM pg_constraint WHERE contype IN ('u', 'f') AND "
                      "connamespace = 'public'::regnamespace"),
            "fk_conversation_details_attachment:FOREIGN KEY (attachment_id) REFERENCES "
            "attachments(id) | fk_conversation_details_users:FOREIGN KEY "
            "(conversation_detail_id) REFERENCES conversation_details(id) | "
            "fk_friend_requests_user:FOREIGN KEY (user_id) REFERENCES users(id) | "
            "fk_message_data_attachment:FOREIGN KEY (attachment_id) REFERENCES attachments(id) | "
            "fk_messages_message_data:FOREIGN KEY (message_data_id) REFERENCES message_data(id) | "
            "fk_sessions_user:FOREIGN KEY (user_id) REFERENCES users(id) | "
            "fk_user_conversations_user:FOREIGN KEY (user_id) REFERENCES users(id) | "
            "fk_users_attachment:FOREIGN KEY (attachment_id) REFERENCES attachments(id) | "
            "users_username_key:UNIQUE (username)");
  // Only keys defined as exactly (id) are counted. A table has at most one primary key, so nine
  // matches for the nine tables listed above mean that none lacks it or has it on other columns.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_constraint WHERE contype = 'p' AND connamespace = "
                      "'public'::regnamespace AND pg_get_constraintdef(oid) = 'PRIMARY KEY (id)'"),
            "9");
  // The name filter leaves out the indexes that back the primary keys and users_username_key,
  // which the constraint checks above cover already.
  EXPECT_EQ(db.Scalar("SELECT string_agg(indexdef, ' | ' ORDER BY indexname) FROM pg_indexes "
                      "WHERE schemaname = 'public' AND indexname LIKE 'idx_%'"),
            "CREATE INDEX idx_conversation_detail_users_conversation_detail_id ON "
            "public.conversation_detail_users USING btree (conversation_detail_id) | "
            "CREATE INDEX idx_friend_requests_user_id_created_at ON public.friend_requests USING "
            "btree (user_id, created_at DESC) | CREATE INDEX "
            "idx_messages_association_key_created_at ON public.messages USING btree "
            "(association_key, created_at DESC) | CREATE INDEX idx_sessions_expiry ON "
            "public.sessions USING btree (expiry) | CREATE INDEX "
            "idx_user_conversations_user_id_created_at ON public.user_conversations USING btree "
            "(user_id, created_at DESC)");
}

// What live delivery decodes: only the rows' keys, only the operations it
// tells of.
constexpr const char* kPublication =
    "SELECT string_agg(t.tablename || ' (' || array_to_string(t.attnames, ', ') || ')', ', ' "
    "ORDER BY t.tablename) || ': ' || concat_ws(' ', CASE WHEN p.pubinsert THEN 'insert' END, "
    "CASE WHEN p.pubupdate THEN 'update' END, CASE WHEN p.pubdelete THEN 'delete' END, CASE WHEN "
    "p.pubtruncate THEN 'truncate' END) FROM pg_publication p JOIN pg_publication_tables t USING "
    "(pubname) WHERE p.pubname = 'quorvel_events' GROUP BY p.pubinsert, p.pubupdate, "
    "p.pubdelete, p.pubtruncate";
// The form kPublication produces: tables sorted by name, each with its published columns, then the
// operations that are switched on. concat_ws skips NULLs, so delete and truncate, being off, leave
// no trace in the text.
constexpr const char* kPublished =
    "friend_requests (id, user_id), messages (id, association_key): insert update";

// The changes run one after another on the same database, each starting from what the previous
// migration repaired. They cover a publication that is gone, one with too many operations, one
// with a table too many, and one with wrong column lists: in the last, messages has no list and so
// publishes all its columns, while friend_requests loses user_id.
TEST(Migration, PublishesWhatLiveDeliveryFollowsAndSetsADriftedPublicationRight) {
  TestDatabase db;
  ASSERT_TRUE(migrate(db).ok());
  // Checked before any drift, so that a failure inside the loop points at the repair and not at
  // the first creation.
  EXPECT_EQ(db.Scalar(kPublication), kPublished);
  for (const char* change :
       {"DROP PUBLICATION quorvel_events",
        "ALTER PUBLICATION quorvel_events SET (publish = 'insert, update, delete, truncate')",
        "ALTER PUBLICATION quorvel_events ADD TABLE users",
        "ALTER PUBLICATION quorvel_events SET TABLE messages, friend_requests (id)"}) {
    db.Exec(change);
    // ASSERT, because the next change alters the publication this run must have left behind; after
    // the DROP there would be nothing to alter.
    ASSERT_TRUE(migrate(db).ok()) << change;
    EXPECT_EQ(db.Scalar(kPublication), kPublished) << change;
  }
}

// Stricter than comparing schemas before and after: ddl_command_start fires before a command does
// its work, so even a CREATE ... IF NOT EXISTS that finds its object in place is logged and fails
// the test.
TEST(Migration, SecondRunOnAMigratedDatabaseRunsNoDdl) {
  TestDatabase db;
  ASSERT_TRUE(migrate(db).ok());
  // The order matters: the trigger needs its function, and the function writes to the table.
  // Creating the trigger last also keeps this setup out of the log, as commands on event triggers
  // do not fire event triggers themselves.
  db.Exec(
      "CREATE TABLE ddl_log (tag text);"
      "CREATE FUNCTION log_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO ddl_log VALUES (tg_tag); END $$;"
      "CREATE EVENT TRIGGER watch_ddl ON ddl_command_start EXECUTE FUNCTION log_ddl();");
  ASSERT_TRUE(migrate(db).ok());
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM ddl_log"), "0");
  db.Exec("DROP EVENT TRIGGER watch_ddl");
}

// Servers started at once against a new database (several instances behind
// a load balancer) all start: one makes the schema, the others find it.
TEST(Migration, ServersStartingAtOnceAllMigrate) {
  constexpr int kServers = 6;
  TestDatabase db;
  // Sized before the threads start, so each writes only its own element and no lock is needed. The
  // vector must not grow while they run.
  std::vector<Platform::Error> errors(kServers);
  std::vector<std::thread> servers;
  // i is captured by value because the loop goes on changing it while the thread runs. The rest is
  // captured by reference, which holds because the threads are joined before those locals go.
  for (int i = 0; i < kServers; ++i) servers.emplace_back([&, i] { errors[i] = migrate(db); });
  // Joined before any result is read. Keep assertions that return early out of the lines between
  // start and join: destroying a thread that is still joinable ends the whole process.
  for (auto& t : servers) t.join();
  for (int i = 0; i < kServers; ++i) EXPECT_TRUE(errors[i].ok()) << i << ": " << errors[i].message();
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_class WHERE relkind = 'r' AND relnamespace = "
                      "'public'::regnamespace"),
            "9");
  // pg_locks covers the whole database server, so the filter on the current database keeps out
  // advisory locks held in others.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                      "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            "0")
      << "the lock is released";
}

// Each case starts from a migrated database, changes it, migrates again and
// checks the outcome.
struct CompletionCase {
  // Becomes the last part of the test's name, as in
  // Cases/Completion.BringsExistingTablesUpToDate/MissingIndexAdded, so it must be unique and made
  // of letters and digits only.
  const char* name;
  // One or more statements, separated by semicolons and sent in one Exec.
  const char* change;
  // Whether the migration after the change must return an error. The check query runs in either
  // case; for a failure it shows that the column in question was left as the change made it.
  bool fails;
  const char* check;  // a query that must answer "t"
};

// Adds nothing to the base but the parameter: each case makes its own database in the test body,
// so the cases do not depend on their order.
class Completion : public testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, BringsExistingTablesUpToDate) {
  const auto& c = GetParam();
  TestDatabase db;
  ASSERT_TRUE(migrate(db).ok());
  db.Exec(c.change);
  auto err = migrate(db);
  // Compares both ways: an unexpected error fails the test, and so does a success where the case
  // asks for an error.
  EXPECT_EQ(err.ok(), !c.fails) << err.message();
  // Runs before the third migration, so it sees the work of the second alone.
  EXPECT_EQ(db.Scalar(c.check), "t");
  // Shows that the migration accepts its own repairs. MissingUniqueAdded, for example, ends with
  // the constraint named idx_users_username instead of users_username_key, and the next start has
  // to cope with that name.
  if (!c.fails) {
    EXPECT_TRUE(migrate(db).ok()) << "a third start must still succeed";
  }
}

// Some neighbouring cases draw a line. A wrong default is put back, but an absent one stays
// absent. A foreign key's name counts as present even on other columns. A NOT NULL column without
// a default cannot be added to a table with rows, nor NOT NULL set over a NULL, so those two cases
// expect an error. In ExtraColumnsAndTablesStay the count of 2 is nickname plus the single column
// x of extra.
INSTANTIATE_TEST_SUITE_P(
    Cases, Completion,
    testing::Values(
        CompletionCase{"MissingNullableColumn", "ALTER TABLE users DROP COLUMN email", false,
                       "SELECT count(*) = 1 FROM information_schema.columns WHERE table_name = "
                       "'users' AND column_name = 'email' AND udt_name = 'text' AND is_nullable "
                       "= 'YES'"},
        CompletionCase{"MissingNotNullColumnWithRows",
                       "ALTER TABLE users DROP COLUMN username;"
                       "INSERT INTO users (id, password, asymmetric_private_key, "
                       "asymmetric_public_key, symmetric_key) VALUES "
                       "(gen_random_uuid(), 'p', 'a', 'b', 'c')",
                       true,
                       "SELECT count(*) = 0 FROM information_schema.columns WHERE table_name = "
                       "'users' AND column_name = 'username'"},
        CompletionCase{"ForeignKeyNameTakenOnOtherColumns",
                       "ALTER TABLE sessions DROP CONSTRAINT fk_sessions_user;"
                       "ALTER TABLE sessions ADD CONSTRAINT fk_sessions_user FOREIGN KEY (id) "
                       "REFERENCES users(id)",
                       false,
                       "SELECT pg_get_constraintdef(oid) = 'FOREIGN KEY (id) REFERENCES users(id)' "
                       "FROM pg_constraint WHERE conname = 'fk_sessions_user'"},
        CompletionCase{"MissingForeignKey", "ALTER TABLE messages DROP CONSTRAINT fk_messages_message_data",
                       false,
                       "SELECT count(*) = 1 FROM pg_constraint WHERE conname = "
                       "'fk_messages_message_data'"},
        CompletionCase{"WrongDefaultRestored",
                       "ALTER TABLE users ALTER COLUMN message_expiry_default SET DEFAULT 'one_hour'",
                       false,
                       "SELECT column_default = '''no_expiry''::text' FROM "
                       "information_schema.columns WHERE table_name = 'users' AND column_name = "
                       "'message_expiry_default'"},
        CompletionCase{"MissingDefaultStaysMissing",
                       "ALTER TABLE users ALTER COLUMN message_expiry_default DROP DEFAULT", false,
                       "SELECT column_default IS NULL FROM information_schema.columns WHERE "
                       "table_name = 'users' AND column_name = 'message_expiry_default'"},
        CompletionCase{"NullableMadeNotNull",
                       "ALTER TABLE friend_requests ALTER COLUMN friend_id DROP NOT NULL", false,
                       "SELECT is_nullable = 'NO' FROM information_schema.columns WHERE "
                       "table_name = 'friend_requests' AND column_name = 'friend_id'"},
        CompletionCase{"NullableWithANullRowFails",
                       "ALTER TABLE attachments ALTER COLUMN mimetype DROP NOT NULL;"
                       "INSERT INTO attachments (id, file_path, mimetype, extension) VALUES "
                       "(gen_random_uuid(), 'f', NULL, 'e')",
                       true,
                       "SELECT is_nullable = 'YES' FROM information_schema.columns WHERE "
                       "table_name = 'attachments' AND column_name = 'mimetype'"},
        CompletionCase{"MissingUniqueAdded", "ALTER TABLE users DROP CONSTRAINT users_username_key",
                       false,
                       "SELECT pg_get_constraintdef(oid) = 'UNIQUE (username)' FROM pg_constraint "
                       "WHERE conname = 'idx_users_username'"},
        // A database made before the sessions' index gets it.
        CompletionCase{"MissingIndexAdded", "DROP INDEX idx_sessions_expiry", false,
                       "SELECT indexdef = 'CREATE INDEX idx_sessions_expiry ON public.sessions "
                       "USING btree (expiry)' FROM pg_indexes WHERE indexname = "
                       "'idx_sessions_expiry'"},
        CompletionCase{"ExtraUniqueLeftAlone",
                       "ALTER TABLE users ADD CONSTRAINT extra_email UNIQUE (email)", false,
                       "SELECT count(*) = 1 FROM pg_constraint WHERE conrelid = 'users'::regclass "
                       "AND contype = 'u' AND conname <> 'users_username_key'"},
        CompletionCase{"CommentedColumnKeepsItsType",
                       "COMMENT ON COLUMN messages.expiry_raw IS 'note'", false,
                       "SELECT udt_name = 'text' FROM information_schema.columns WHERE "
                       "table_name = 'messages' AND column_name = 'expiry_raw'"},
        CompletionCase{"ExtraColumnsAndTablesStay",
                       "ALTER TABLE users ADD COLUMN nickname text; CREATE TABLE extra (x int)",
                       false,
                       "SELECT count(*) = 2 FROM information_schema.columns WHERE (table_name = "
                       "'users' AND column_name = 'nickname') OR table_name = 'extra'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
