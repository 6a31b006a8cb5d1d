-- Every statement the server's store operations send, exactly as sent
-- (src/Database/Statements.hpp says which shapes are listed). Written by
-- scripts/statements; tests/Database/StatementsTest.cpp fails when a
-- statement differs from its entry.

-- GetUserByUsername: select users
SELECT "id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default" FROM "users" WHERE "username" = $1 ORDER BY "users"."id" LIMIT 1;

-- GetUserByUsername: select attachments
SELECT "id", "file_path", "mimetype", "extension" FROM "attachments" WHERE "id" = $1;

-- CheckUniqueUsername
SELECT count(*) > 0 FROM "users" WHERE "username" = $1;

-- CreateUser: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT ("id") DO UPDATE SET "file_path" = excluded."file_path", "mimetype" = excluded."mimetype", "extension" = excluded."extension";

-- CreateUser: insert users
INSERT INTO "users" ("id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9);

-- UpdateUser: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING;

-- UpdateUser: update users
UPDATE "users" SET "password" = $1, "asymmetric_private_key" = $2, "asymmetric_public_key" = $3, "symmetric_key" = $4, "attachment_id" = $5, "message_expiry_default" = $6 WHERE "id" = $7 AND "id" = $8;

-- UpdateUser: commit
COMMIT;

-- UpdateUser: select users
SELECT "id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default" FROM "users" WHERE "id" = $1 AND "id" = $2 ORDER BY "users"."id" LIMIT 1;

-- UpdateUser, given no ID: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING;

-- UpdateUser, given no ID: update users
UPDATE "users" SET "password" = $1, "asymmetric_private_key" = $2, "asymmetric_public_key" = $3, "symmetric_key" = $4, "attachment_id" = $5, "message_expiry_default" = $6 WHERE "id" = $7;

-- UpdateUser, given no ID: select users
SELECT "id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default" FROM "users" WHERE "id" = $1 ORDER BY "users"."id" LIMIT 1;

-- UpdateUserPassword: update users
UPDATE "users" SET "password" = $1, "asymmetric_private_key" = $2 WHERE "id" = $3;

-- UpdateUserPassword: delete sessions
DELETE FROM "sessions" WHERE "user_id" = $1 AND "id" <> $2;

-- UpdateUserPassword, no private key: update users
UPDATE "users" SET "password" = $1 WHERE "id" = $2;

-- UpdateUserPassword, no private key: delete sessions
DELETE FROM "sessions" WHERE "user_id" = $1 AND "id" <> $2;

-- UpdateUserMessageExpiry: update users
UPDATE "users" SET "message_expiry_default" = $1 WHERE "id" = $2;

-- UpdateUserAttachment: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4);

-- UpdateUserAttachment: update users
UPDATE "users" SET "attachment_id" = $1 WHERE "id" = $2;

-- GetSessionByID
SELECT t."id", t."user_id", t."expiry", a."id", a."username", a."password", a."email", a."asymmetric_private_key", a."asymmetric_public_key", a."symmetric_key", a."attachment_id", a."message_expiry_default" FROM "sessions" AS t LEFT JOIN "users" AS a ON a."id" = t."user_id" AND t."user_id" <> '00000000-0000-0000-0000-000000000000' WHERE t."id" = $1 ORDER BY t."id" LIMIT 1;

-- GetLiveSessionIDs
SELECT "id" FROM "sessions" WHERE "id" = ANY($1::uuid[]) AND "expiry" >= now();

-- CreateSession: insert sessions
INSERT INTO "sessions" ("id", "user_id", "expiry") VALUES ($1, $2, $3);

-- DeleteSessionByID, DeleteSession
DELETE FROM "sessions" WHERE "id" = $1;

-- DeleteExpiredSessions
DELETE FROM "sessions" WHERE "id" IN (SELECT "id" FROM "sessions" WHERE "expiry" < now() LIMIT $1);

-- GetFriendRequestByID: select friend_requests
SELECT "id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at" FROM "friend_requests" WHERE "id" = $1 ORDER BY "friend_requests"."id" LIMIT 1;

-- GetFriendRequestByID: select users
SELECT "id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default" FROM "users" WHERE "id" = $1;

-- GetFriendRequestsByUserID
SELECT "id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at" FROM "friend_requests" WHERE "user_id" = $1 ORDER BY "created_at" DESC LIMIT 20 OFFSET $2;

-- GetFriendRequestsByIDs, 1 id
SELECT "id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at" FROM "friend_requests" WHERE "id" = $1;

-- GetFriendRequestsByIDs, 2 ids
SELECT "id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at" FROM "friend_requests" WHERE "id" IN ($1, $2);

-- GetFriendRequestsByIDs, 65 ids
SELECT "id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at" FROM "friend_requests" WHERE "id" = ANY($1::uuid[]);

-- CreateFriendRequest: insert users
INSERT INTO "users" ("id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT DO NOTHING;

-- CreateFriendRequest: insert friend_requests
INSERT INTO "friend_requests" ("id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9);

-- CreateFriendRequests, 2 rows: insert users
INSERT INTO "users" ("id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT DO NOTHING;

-- CreateFriendRequests, 2 rows: insert friend_requests
INSERT INTO "friend_requests" ("id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9), ($10, $11, $12, $13, $14, $15, $16, $17, $18);

-- CreateFriendRequests, 65 rows: insert users
INSERT INTO "users" ("id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT DO NOTHING;

-- CreateFriendRequests, 65 rows: insert friend_requests
INSERT INTO "friend_requests" ("id", "user_id", "friend_id", "friend_username", "friend_image_path", "friend_public_asymmetric_key", "symmetric_key", "accepted_at", "created_at") SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::timestamptz[], $9::timestamptz[]);

-- UpdateFriendRequest: insert users
INSERT INTO "users" ("id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT DO NOTHING;

-- UpdateFriendRequest: update friend_requests
UPDATE "friend_requests" SET "user_id" = $1, "friend_id" = $2, "friend_username" = $3, "friend_image_path" = $4, "friend_public_asymmetric_key" = $5, "symmetric_key" = $6, "accepted_at" = $7, "created_at" = $8 WHERE "id" = $9 AND "id" = $10;

-- DeleteFriendRequest
DELETE FROM "friend_requests" WHERE "id" = $1;

-- GetConversationDetailByID: select conversation_details
SELECT "id", "name", "two_user", "attachment_id", "message_expiry_default" FROM "conversation_details" WHERE "id" = $1 ORDER BY "conversation_details"."id" LIMIT 1;

-- GetConversationDetailByID: select attachments
SELECT "id", "file_path", "mimetype", "extension" FROM "attachments" WHERE "id" = $1;

-- GetConversationDetailByID: select conversation_detail_users
SELECT "id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key" FROM "conversation_detail_users" WHERE "conversation_detail_id" = $1;

-- GetConversationDetailsByIds, 1 id: select conversation_details
SELECT "id", "name", "two_user", "attachment_id", "message_expiry_default" FROM "conversation_details" WHERE "id" = $1;

-- GetConversationDetailsByIds, 1 id: select attachments
SELECT "id", "file_path", "mimetype", "extension" FROM "attachments" WHERE "id" = $1;

-- GetConversationDetailsByIds, 1 id: select conversation_detail_users
SELECT "id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key" FROM "conversation_detail_users" WHERE "conversation_detail_id" = $1;

-- GetConversationDetailsByIds, 2 ids: select conversation_details
SELECT "id", "name", "two_user", "attachment_id", "message_expiry_default" FROM "conversation_details" WHERE "id" IN ($1, $2);

-- GetConversationDetailsByIds, 2 ids: select attachments
SELECT "id", "file_path", "mimetype", "extension" FROM "attachments" WHERE "id" IN ($1, $2);

-- GetConversationDetailsByIds, 2 ids: select conversation_detail_users
SELECT "id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key" FROM "conversation_detail_users" WHERE "conversation_detail_id" IN ($1, $2);

-- GetConversationDetailsByIds, 65 ids: select conversation_details
SELECT "id", "name", "two_user", "attachment_id", "message_expiry_default" FROM "conversation_details" WHERE "id" = ANY($1::uuid[]);

-- GetConversationDetailsByIds, 65 ids: select attachments
SELECT "id", "file_path", "mimetype", "extension" FROM "attachments" WHERE "id" = ANY($1::uuid[]);

-- GetConversationDetailsByIds, 65 ids: select conversation_detail_users
SELECT "id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key" FROM "conversation_detail_users" WHERE "conversation_detail_id" = ANY($1::uuid[]);

-- CreateConversationDetail, 1 member: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT ("id") DO UPDATE SET "file_path" = excluded."file_path", "mimetype" = excluded."mimetype", "extension" = excluded."extension";

-- CreateConversationDetail, 1 member: insert conversation_details
INSERT INTO "conversation_details" ("id", "name", "two_user", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5);

-- CreateConversationDetail, 1 member: insert conversation_detail_users
INSERT INTO "conversation_detail_users" ("id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT ("id") DO UPDATE SET "conversation_detail_id" = excluded."conversation_detail_id", "user_id" = excluded."user_id", "username" = excluded."username", "admin" = excluded."admin", "association_key" = excluded."association_key", "public_key" = excluded."public_key";

-- CreateConversationDetail, 2 members: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT ("id") DO UPDATE SET "file_path" = excluded."file_path", "mimetype" = excluded."mimetype", "extension" = excluded."extension";

-- CreateConversationDetail, 2 members: insert conversation_details
INSERT INTO "conversation_details" ("id", "name", "two_user", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5);

-- CreateConversationDetail, 2 members: insert conversation_detail_users
INSERT INTO "conversation_detail_users" ("id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key") VALUES ($1, $2, $3, $4, $5, $6, $7), ($8, $9, $10, $11, $12, $13, $14) ON CONFLICT ("id") DO UPDATE SET "conversation_detail_id" = excluded."conversation_detail_id", "user_id" = excluded."user_id", "username" = excluded."username", "admin" = excluded."admin", "association_key" = excluded."association_key", "public_key" = excluded."public_key";

-- CreateConversationDetail, 65 members: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT ("id") DO UPDATE SET "file_path" = excluded."file_path", "mimetype" = excluded."mimetype", "extension" = excluded."extension";

-- CreateConversationDetail, 65 members: insert conversation_details
INSERT INTO "conversation_details" ("id", "name", "two_user", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5);

-- CreateConversationDetail, 65 members: insert conversation_detail_users
INSERT INTO "conversation_detail_users" ("id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key") SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[]) ON CONFLICT ("id") DO UPDATE SET "conversation_detail_id" = excluded."conversation_detail_id", "user_id" = excluded."user_id", "username" = excluded."username", "admin" = excluded."admin", "association_key" = excluded."association_key", "public_key" = excluded."public_key";

-- UpdateConversationDetail, 1 member: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT ("id") DO UPDATE SET "file_path" = excluded."file_path", "mimetype" = excluded."mimetype", "extension" = excluded."extension";

-- UpdateConversationDetail, 1 member: update conversation_details
UPDATE "conversation_details" SET "name" = $1, "two_user" = $2, "attachment_id" = $3, "message_expiry_default" = $4 WHERE "id" = $5 AND "id" = $6;

-- UpdateConversationDetail, 1 member: insert conversation_detail_users
INSERT INTO "conversation_detail_users" ("id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT ("id") DO UPDATE SET "conversation_detail_id" = excluded."conversation_detail_id", "user_id" = excluded."user_id", "username" = excluded."username", "admin" = excluded."admin", "association_key" = excluded."association_key", "public_key" = excluded."public_key";

-- UpdateConversationDetail, 2 members: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT ("id") DO UPDATE SET "file_path" = excluded."file_path", "mimetype" = excluded."mimetype", "extension" = excluded."extension";

-- UpdateConversationDetail, 2 members: update conversation_details
UPDATE "conversation_details" SET "name" = $1, "two_user" = $2, "attachment_id" = $3, "message_expiry_default" = $4 WHERE "id" = $5 AND "id" = $6;

-- UpdateConversationDetail, 2 members: insert conversation_detail_users
INSERT INTO "conversation_detail_users" ("id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key") VALUES ($1, $2, $3, $4, $5, $6, $7), ($8, $9, $10, $11, $12, $13, $14) ON CONFLICT ("id") DO UPDATE SET "conversation_detail_id" = excluded."conversation_detail_id", "user_id" = excluded."user_id", "username" = excluded."username", "admin" = excluded."admin", "association_key" = excluded."association_key", "public_key" = excluded."public_key";

-- UpdateConversationDetail, 65 members: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT ("id") DO UPDATE SET "file_path" = excluded."file_path", "mimetype" = excluded."mimetype", "extension" = excluded."extension";

-- UpdateConversationDetail, 65 members: update conversation_details
UPDATE "conversation_details" SET "name" = $1, "two_user" = $2, "attachment_id" = $3, "message_expiry_default" = $4 WHERE "id" = $5 AND "id" = $6;

-- UpdateConversationDetail, 65 members: insert conversation_detail_users
INSERT INTO "conversation_detail_users" ("id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key") SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[]) ON CONFLICT ("id") DO UPDATE SET "conversation_detail_id" = excluded."conversation_detail_id", "user_id" = excluded."user_id", "username" = excluded."username", "admin" = excluded."admin", "association_key" = excluded."association_key", "public_key" = excluded."public_key";

-- CreateConversationDetailUser: insert conversation_details
INSERT INTO "conversation_details" ("id", "name", "two_user", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5) ON CONFLICT ("id") DO UPDATE SET "name" = excluded."name", "two_user" = excluded."two_user", "attachment_id" = excluded."attachment_id", "message_expiry_default" = excluded."message_expiry_default";

-- CreateConversationDetailUser: insert conversation_detail_users
INSERT INTO "conversation_detail_users" ("id", "conversation_detail_id", "user_id", "username", "admin", "association_key", "public_key") VALUES ($1, $2, $3, $4, $5, $6, $7);

-- GetUserConversationsByUserId
SELECT "id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at" FROM "user_conversations" WHERE "user_id" = $1 ORDER BY "created_at" DESC LIMIT 20 OFFSET $2;

-- CreateUserConversation: insert users
INSERT INTO "users" ("id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT DO NOTHING;

-- CreateUserConversation: insert user_conversations
INSERT INTO "user_conversations" ("id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at") VALUES ($1, $2, $3, $4, $5, $6);

-- CreateUserConversations, 1 row: insert user_conversations
INSERT INTO "user_conversations" ("id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at") VALUES ($1, $2, $3, $4, $5, $6);

-- UpdateOrCreateUserConversations, 1 row: insert user_conversations
INSERT INTO "user_conversations" ("id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at") VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT ("id") DO UPDATE SET "admin" = excluded."admin";

-- CreateUserConversations, 2 rows: insert user_conversations
INSERT INTO "user_conversations" ("id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at") VALUES ($1, $2, $3, $4, $5, $6), ($7, $8, $9, $10, $11, $12);

-- UpdateOrCreateUserConversations, 2 rows: insert user_conversations
INSERT INTO "user_conversations" ("id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at") VALUES ($1, $2, $3, $4, $5, $6), ($7, $8, $9, $10, $11, $12) ON CONFLICT ("id") DO UPDATE SET "admin" = excluded."admin";

-- CreateUserConversations, 65 rows: insert user_conversations
INSERT INTO "user_conversations" ("id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at") SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::timestamptz[]);

-- UpdateOrCreateUserConversations, 65 rows: insert user_conversations
INSERT INTO "user_conversations" ("id", "user_id", "conversation_detail_id", "admin", "symmetric_key", "created_at") SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::timestamptz[]) ON CONFLICT ("id") DO UPDATE SET "admin" = excluded."admin";

-- GetMessagesByAssociationKey
SELECT m."id", m."message_data_id", m."symmetric_key", m."association_key", m."expiry_raw", m."expiry", m."created_at", d."id", d."data", d."attachment_id", d."sender_id", d."symmetric_key", a."id", a."file_path", a."mimetype", a."extension" FROM "messages" AS m LEFT JOIN "message_data" AS d ON d."id" = m."message_data_id" AND m."message_data_id" <> '00000000-0000-0000-0000-000000000000' LEFT JOIN "attachments" AS a ON a."id" = d."attachment_id" AND d."attachment_id" <> '00000000-0000-0000-0000-000000000000' WHERE m."association_key" = $1 ORDER BY m."created_at" DESC LIMIT 20 OFFSET $2;

-- GetMessagesByIDs
SELECT m."id", m."message_data_id", m."symmetric_key", m."association_key", m."expiry_raw", m."expiry", m."created_at", d."id", d."data", d."attachment_id", d."sender_id", d."symmetric_key", a."id", a."file_path", a."mimetype", a."extension" FROM "messages" AS m LEFT JOIN "message_data" AS d ON d."id" = m."message_data_id" AND m."message_data_id" <> '00000000-0000-0000-0000-000000000000' LEFT JOIN "attachments" AS a ON a."id" = d."attachment_id" AND d."attachment_id" <> '00000000-0000-0000-0000-000000000000' WHERE m."id" = ANY($1::uuid[]);

-- CreateMessageData: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING;

-- CreateMessageData: insert message_data
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING;

-- CreateMessage: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING;

-- CreateMessage: insert message_data
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING;

-- CreateMessage: insert messages
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7);

-- CreateMessages, 2 rows: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING;

-- CreateMessages, 2 rows: insert message_data
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING;

-- CreateMessages, 2 rows: insert messages
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7), ($8, $9, $10, $11, $12, $13, $14);

-- CreateMessages, 65 rows: insert attachments
INSERT INTO "attachments" ("id", "file_path", "mimetype", "extension") VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING;

-- CreateMessages, 65 rows: insert message_data
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING;

-- CreateMessages, 65 rows: insert messages
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::timestamptz[], $7::timestamptz[]);

-- CreateMessageDataAndMessages, 1 row: insert message_data
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING;

-- CreateMessageDataAndMessages, 1 row: commit
COMMIT, flushed by the segment's last commit;

-- CreateMessageDataAndMessages, 1 row: insert messages
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7);

-- CreateMessageDataAndMessages, 2 rows: insert message_data
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING;

-- CreateMessageDataAndMessages, 2 rows: commit
COMMIT, flushed by the segment's last commit;

-- CreateMessageDataAndMessages, 2 rows: insert messages
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") VALUES ($1, $2, $3, $4, $5, $6, $7), ($8, $9, $10, $11, $12, $13, $14);

-- CreateMessageDataAndMessages, 65 rows: insert message_data
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING;

-- CreateMessageDataAndMessages, 65 rows: commit
COMMIT, flushed by the segment's last commit;

-- CreateMessageDataAndMessages, 65 rows: insert messages
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::timestamptz[], $7::timestamptz[]);

-- GetSyncState
WITH s AS (SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint AS xmax), w AS (SELECT t, (s.xmax >> 32 << 32) | t AS wide, s.xmax FROM unnest($1::bigint[]) t, s) SELECT current_setting('synchronous_standby_names') <> '', coalesce(min(coalesce(r.flush_lsn, '0/0')), '0/0')::text, (SELECT coalesce(string_agg(t::text, ','), '') FROM w WHERE NOT pg_visible_in_snapshot((CASE WHEN wide <= xmax + 2147483648 THEN wide WHEN wide >= 4294967296 THEN wide - 4294967296 END)::text::xid8, pg_current_snapshot())) FROM pg_stat_replication r WHERE r.sync_state IN ('sync', 'quorum') AND NOT EXISTS (SELECT 1 FROM pg_replication_slots s WHERE s.active_pid = r.pid AND s.slot_type = 'logical');

-- MigratePublication: select pg_publication
SELECT p.pubinsert AND p.pubupdate AND NOT p.pubdelete AND NOT p.pubtruncate, coalesce((SELECT string_agg(t.tablename || ' (' || (SELECT string_agg(a, ', ' ORDER BY a COLLATE "C") FROM unnest(t.attnames) AS a) || ')', ', ' ORDER BY t.tablename COLLATE "C") FROM pg_publication_tables t WHERE t.pubname = p.pubname), '') FROM pg_publication p WHERE p.pubname = $1;

-- MigratePublication, none yet: create publication
CREATE PUBLICATION "quorvel_events" FOR TABLE "friend_requests" ("id", "user_id"), "messages" ("association_key", "id") WITH (publish = 'insert, update');
