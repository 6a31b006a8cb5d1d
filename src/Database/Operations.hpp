// The store operations: every query and write the system makes, one
// function each, on the pool Database::DB.
//
// Conventions shared by all operations:
//
// - Each returns an error value (ok() on success) beside its result. Callers
//   may rely on these kinds (Failures.hpp, Platform/Pg/Pg.hpp):
//     kRecordNotFound       "record not found": a lookup of one record found
//                           no row (the statement log gets an error entry);
//     kEmptyList            a list insertion was given no elements; nothing
//                           was written;
//     kMissingWhere         "WHERE conditions required": a deletion without
//                           any condition; nothing was deleted;
//     no kind               "Invalid username" (CheckUniqueUsername), or a
//                           record nested too deeply to save;
//     Pg::kDatabaseError    the database's own error, text unchanged, e.g.
//                           "ERROR: invalid input syntax for type uuid: "x"
//                           (SQLSTATE 22P02)" for an id text PostgreSQL
//                           cannot read as a UUID (never "record not found"),
//                           or a unique or foreign-key violation.
//   A text value holding a NUL byte is refused with the database's error for
//   such text (SQLSTATE 22021) before anything is sent.
// - An "id text" is an identifier as the caller received it; it is bound as
//   text and the database parses it.
// - Records passed by non-const reference are changed in place, and keep the
//   changes even when the operation fails and nothing is written: fresh ids
//   drawn for all-zero ones (BeforeCreate), references set from associated
//   records saved along, "no_expiry" for an unset expiry setting, and the
//   current time (local zone, one instant per statement) for an unset
//   CreatedAt.
// - Lookups and listings run each statement on its own; every write runs in
//   one transaction (its statements in one round trip), rolled back at the
//   first failing statement, whose error is returned.
// - Listings return at most 20 records a page, skipping 20 x page rows (none
//   for a page of 0 or less); a page too far out for 64 bits is empty. No row
//   is an empty list, never an error.
// - Associated records of a record written are saved first when they are not
//   empty (every field empty), in one statement per relation and list:
//     plain      ON CONFLICT DO NOTHING: a stored row with the same id or
//                username stays as it is;
//     full-save  ON CONFLICT ("id") DO UPDATE: the stored row with that id is
//                overwritten, every column but id and created_at.
//   A nested User is always saved plain, whatever the operation: the store
//   never overwrites an account through an associated record. Message data
//   (and its attachment) is never overwritten either (see CreateMessageData).
// - Writes carry nothing for live delivery: it reads committed messages and
//   friend requests from the write-ahead log (Notices.hpp).
// - `where` is the caller's source location, shown in statement-log entries.
// - Every statement an operation sends stands in tests/Database/statements.sql
//   under the operation's name, exactly as sent ("CreateMessages, 2 rows:
//   insert messages"); the "Statements:" line of each operation below says
//   what they are, in order.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Database/Failures.hpp"
#include "Models/Models.hpp"
#include "Platform/Error.hpp"

namespace Database {

// Where a store operation was called from, for the statement log.
using CallSite = std::source_location;

// --- Users -----------------------------------------------------------------

// The user whose username equals `username` byte for byte (letter case
// counts), with its Attachment (profile picture) loaded; an empty Attachment
// when the user has none.
// Statements: select users, then select attachments (none when it has no picture).
[[nodiscard]] std::pair<Models::User, Platform::Error> GetUserByUsername(
    std::string_view username, const CallSite& caller = CallSite::current());

// "Invalid username" when a user of that name exists, otherwise ok. A free
// name logs nothing.
// Statements: one select of users.
Platform::Error CheckUniqueUsername(std::string_view username,
                                    const CallSite& caller = CallSite::current());

// Inserts the user; a non-empty Attachment is inserted or overwritten first
// (full-save) and linked through AttachmentID. A username that exists
// already fails on the unique constraint.
// Statements: insert attachments (when set), insert users.
Platform::Error CreateUser(Models::User& user, const CallSite& caller = CallSite::current());

// Writes the non-empty columns of `user` to the row whose id is the text
// `id` (and, when user.ID is set, that ID): password, keys, attachment_id and
// message_expiry_default; username and email are never written. A non-empty
// Attachment is inserted first, plain (an existing attachment is linked but
// not changed), and AttachmentID set to it. After the commit the row is read
// back into `user` (its Attachment kept as it was); "record not found" when
// no user row has that id.
// Statements: insert attachments (when set), update users, commit, select users.
Platform::Error UpdateUser(std::string_view id, Models::User& user,
                           const CallSite& caller = CallSite::current());

// The account settings, each writing only its own columns, so that settings
// changed at the same time never undo one another:
//
// The password hash user.Password and, when not empty,
// user.AsymmetricPrivateKey, written to the row of user.ID; in the same
// transaction every session of that user but `keep` (the one that made the
// change) is deleted. "record not found" when no user row has that id, and
// nothing changes then.
// Statements: update users, delete sessions.
Platform::Error UpdateUserPassword(const Models::User& user, const Models::Session& keep,
                                   const CallSite& caller = CallSite::current());

// user.MessageExpiryDefault, written to the row of user.ID; "record not
// found" when there is none.
// Statements: update users.
Platform::Error UpdateUserMessageExpiry(const Models::User& user,
                                        const CallSite& caller = CallSite::current());

// Inserts user.Attachment as a new row (a fresh id when it has none; an id
// that exists fails), then points the attachment_id of the row of user.ID
// at it, in one transaction; user.AttachmentID is set. "record not found"
// when no user row has that id, and no attachment row is left then.
// Statements: insert attachments, update users.
Platform::Error UpdateUserAttachment(Models::User& user,
                                     const CallSite& caller = CallSite::current());

// --- Sessions ----------------------------------------------------------------

// The session whose id is the text `id`, with its User loaded (the user's
// own Attachment stays empty), in one round trip. Session ids are masked in
// the statement log.
// Statements: one select of sessions joined with users.
[[nodiscard]] std::pair<Models::Session, Platform::Error> GetSessionByID(
    std::string_view id, const CallSite& caller = CallSite::current());

// Of the sessions `ids`, those that exist and have not expired (in no
// defined order). For the streams that live as long as their session.
// Statements: one select of sessions (none for no ids).
[[nodiscard]] std::pair<std::vector<Platform::Uuid>, Platform::Error> GetLiveSessionIDs(
    const std::vector<Platform::Uuid>& ids, const CallSite& caller = CallSite::current());

// Inserts the session (plain).
// Statements: insert sessions.
Platform::Error CreateSession(Models::Session& session,
                              const CallSite& caller = CallSite::current());

// Deletes the session whose id is the text `id`; none matching is no error.
// Statements: one delete of sessions (under "DeleteSessionByID, DeleteSession").
Platform::Error DeleteSessionByID(std::string_view id,
                                  const CallSite& caller = CallSite::current());

// Deletes the row of session.ID; "WHERE conditions required" when it is not
// set.
// Statements: one delete of sessions (under "DeleteSessionByID, DeleteSession").
Platform::Error DeleteSession(const Models::Session& session,
                              const CallSite& caller = CallSite::current());

// Deletes at most `limit` sessions whose expiry lies before the database's
// current time, in one statement; returns how many it deleted. For the
// background sweep of sessions nobody presents again.
// Statements: one delete of sessions.
[[nodiscard]] std::pair<std::int64_t, Platform::Error> DeleteExpiredSessions(
    std::int64_t limit, const CallSite& caller = CallSite::current());

// --- Friend requests -----------------------------------------------------------

// The friend request whose id is the text `id`, with its User loaded.
// Statements: select friend_requests, then select users.
[[nodiscard]] std::pair<Models::FriendRequest, Platform::Error> GetFriendRequestByID(
    std::string_view id, const CallSite& caller = CallSite::current());

// One page of the requests filed under the user `userID` (id text), newest
// CreatedAt first (ties in no defined order); User is not loaded.
// Statements: one select of friend_requests (none for a page too far out).
[[nodiscard]] std::pair<std::vector<Models::FriendRequest>, Platform::Error>
GetFriendRequestsByUserID(std::string_view userID, std::int64_t page,
                          const CallSite& caller = CallSite::current());

// The requests of `ids`, as the listing reads them (User not loaded), in no
// defined order; ids without a row are missing from the result.
// Statements: one select of friend_requests, by the number of ids.
[[nodiscard]] std::pair<std::vector<Models::FriendRequest>, Platform::Error> GetFriendRequestsByIDs(
    const std::vector<Platform::Uuid>& ids, const CallSite& caller = CallSite::current());

// Inserts the request (plain).
// Statements: insert users (when set), insert friend_requests.
Platform::Error CreateFriendRequest(Models::FriendRequest& request,
                                    const CallSite& caller = CallSite::current());

// Inserts the list in one statement (plain); an empty list fails with
// kEmptyList.
// Statements: insert users (when set), insert friend_requests, by the number of rows.
Platform::Error CreateFriendRequests(std::vector<Models::FriendRequest>& requests,
                                     const CallSite& caller = CallSite::current());

// Writes every non-empty column but id to the row of request.ID (plain: a
// non-empty User is inserted with ON CONFLICT DO NOTHING, so an existing
// user row stays untouched). A valid AcceptedAt is written; empty texts
// leave their columns as they were.
// Statements: insert users (when set), update friend_requests.
Platform::Error UpdateFriendRequest(Models::FriendRequest& request,
                                    const CallSite& caller = CallSite::current());

// Deletes the row of request.ID; "WHERE conditions required" when it is not
// set.
// Statements: one delete of friend_requests.
Platform::Error DeleteFriendRequest(const Models::FriendRequest& request,
                                    const CallSite& caller = CallSite::current());

// --- Conversation details ------------------------------------------------------

// The conversation detail whose id is the text `id`, with its Attachment and
// its Users loaded (a filled, possibly empty member list).
// Statements: select conversation_details, attachments, conversation_detail_users.
[[nodiscard]] std::pair<Models::ConversationDetail, Platform::Error> GetConversationDetailByID(
    std::string_view id, const CallSite& caller = CallSite::current());

// The details whose ids are among `ids` (one parameter per element,
// duplicates included; each detail once), in no defined order, each with
// Attachment and Users loaded. Ids without a row are missing from the
// result; an empty list gives no rows; one element PostgreSQL cannot read as
// a UUID fails the whole operation.
// Statements: select conversation_details, attachments, conversation_detail_users, by the number of
//   ids.
[[nodiscard]] std::pair<std::vector<Models::ConversationDetail>, Platform::Error>
GetConversationDetailsByIds(const std::vector<std::string>& ids,
                            const CallSite& caller = CallSite::current());

// Inserts the detail (full-save): a non-empty Attachment first, then the
// detail, then its Users as members of it (ConversationDetailID set; of
// members sharing a non-zero id only the first is stored, all-zero ids get
// fresh ones; an existing member row of that id is overwritten).
// Statements: insert attachments, conversation_details, conversation_detail_users, by the number of
//   members.
Platform::Error CreateConversationDetail(Models::ConversationDetail& detail,
                                         const CallSite& caller = CallSite::current());

// Full-save update of the row of detail.ID: a non-empty Attachment inserted
// or overwritten first and linked; the non-empty columns among name,
// two_user, attachment_id and message_expiry_default written; then every
// member in Users inserted or overwritten (all its columns but id) as a
// member of this detail. Stored members the list does not carry stay. When
// the detail row does not exist, members fail on the foreign key.
// Statements: insert attachments, update conversation_details, insert conversation_detail_users, by
//   the number of members.
Platform::Error UpdateConversationDetail(Models::ConversationDetail& detail,
                                         const CallSite& caller = CallSite::current());

// --- Conversation members ------------------------------------------------------

// Inserts the member (full-save); a non-empty ConversationDetail is inserted
// or overwritten first and its ID put into ConversationDetailID.
// Statements: insert conversation_details (when set), insert conversation_detail_users.
Platform::Error CreateConversationDetailUser(Models::ConversationDetailUser& member,
                                             const CallSite& caller = CallSite::current());

// --- User conversations --------------------------------------------------------

// One page of the entries owned by the user `userID` (id text), newest
// CreatedAt first; User is not loaded.
// Statements: one select of user_conversations.
[[nodiscard]] std::pair<std::vector<Models::UserConversation>, Platform::Error>
GetUserConversationsByUserId(std::string_view userID, std::int64_t page,
                             const CallSite& caller = CallSite::current());

// Inserts the entry (full-save; a nested User is still only inserted when
// new).
// Statements: insert users (when set), insert user_conversations.
Platform::Error CreateUserConversation(Models::UserConversation& entry,
                                       const CallSite& caller = CallSite::current());

// Inserts the list in one statement (plain); an empty list fails with
// kEmptyList.
// Statements: one insert of user_conversations, by the number of rows.
Platform::Error CreateUserConversations(std::vector<Models::UserConversation>& entries,
                                        const CallSite& caller = CallSite::current());

// One statement for the whole list: entries with a new id are inserted with
// all their values; for an id that exists only admin is replaced. All-zero
// ids get fresh ones. Two entries of one non-zero id fail (the database's
// error); an empty list fails with kEmptyList.
// Statements: one insert of user_conversations, by the number of rows.
Platform::Error UpdateOrCreateUserConversations(std::vector<Models::UserConversation>& entries,
                                                const CallSite& caller = CallSite::current());

// --- Message data --------------------------------------------------------------

// Inserts the message data when its id is new; a row of that id that exists
// already is left as stored (no error), and so is its attachment: stored
// message data is never overwritten. A non-empty Attachment is inserted
// first on the same terms and linked through AttachmentID.
// Statements: insert attachments (when set), insert message_data.
Platform::Error CreateMessageData(Models::MessageData& data,
                                  const CallSite& caller = CallSite::current());

// --- Messages ------------------------------------------------------------------

// One page of the messages filed under `key`, newest CreatedAt first, each
// with its MessageData and that record's Attachment loaded (three queries
// at most; one for an empty page).
// Statements: one select of messages joined with message_data and attachments.
[[nodiscard]] std::pair<std::vector<Models::Message>, Platform::Error> GetMessagesByAssociationKey(
    std::string_view key, std::int64_t page, const CallSite& caller = CallSite::current());

// The messages of `ids`, each with its MessageData and that record's
// Attachment loaded as the listing loads them, in no defined order; ids
// without a row are missing from the result.
// Statements: one select of messages joined with message_data and attachments.
[[nodiscard]] std::pair<std::vector<Models::Message>, Platform::Error> GetMessagesByIDs(
    const std::vector<Platform::Uuid>& ids, const CallSite& caller = CallSite::current());

// Inserts the message (full-save). A non-empty MessageData is inserted first
// as CreateMessageData does (never overwriting a stored one) and its ID put
// into MessageDataID; otherwise MessageDataID must name a stored row.
// Statements: insert attachments and message_data (when set), insert messages.
Platform::Error CreateMessage(Models::Message& message,
                              const CallSite& caller = CallSite::current());

// Inserts the list in one statement, the non-empty MessageData records of
// all elements (and their attachments) first in one statement per relation,
// as CreateMessage does. Two carried message data of one id fail before
// anything is sent, with an error shaped like the database's (Pg::kDatabaseError,
// "ERROR: one statement cannot insert two rows of "message_data" with id
// <id> (SQLSTATE 21000)", and a statement-log entry): the database itself
// would silently keep the first under ON CONFLICT DO NOTHING;
// a MessageDataID naming no row fails on fk_messages_message_data and writes
// none of the list. An empty list fails with kEmptyList.
// Statements: insert attachments and message_data (when set), insert messages, by the number of
//   rows.
Platform::Error CreateMessages(std::vector<Models::Message>& messages,
                               const CallSite& caller = CallSite::current());

// CreateMessageData(data), then CreateMessages(messages) when it succeeded,
// in one round trip: the same rows stored and the same errors, the message
// data staying stored when the messages fail.
// Statements: insert attachments (when set), message_data, commit, insert messages, by the number
//   of rows.
Platform::Error CreateMessageDataAndMessages(Models::MessageData& data,
                                             std::vector<Models::Message>& messages,
                                             const CallSite& caller = CallSite::current());

}  // namespace Database
