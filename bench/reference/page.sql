-- GET /api/v1/auth/messages/{key}, a page of 20 messages, as separate
-- statements: the session, its user, the page of the key's messages, their
-- message data by id, and those message data's attachments by id.
-- Variables (pgbench -D):
--   session      the session's id (hex of 16 bytes)
--   key          the association key of the page
--   offset       rows skipped (0 for the first page)
--   md1 .. md20  the message data ids the page references
--   at1 .. at20  the attachment ids those message data reference
SELECT "id", "user_id", "expiry" FROM "sessions" WHERE "id" = :session ORDER BY "sessions"."id" LIMIT 1 \gset session_
SELECT "id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default" FROM "users" WHERE "id" = :session_user_id ORDER BY "users"."id" LIMIT 1;
SELECT "id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at" FROM "messages" WHERE "association_key" = :key ORDER BY "created_at" DESC LIMIT 20 OFFSET :offset;
SELECT "id", "data", "attachment_id", "sender_id", "symmetric_key" FROM "message_data" WHERE "id" IN (:md1, :md2, :md3, :md4, :md5, :md6, :md7, :md8, :md9, :md10, :md11, :md12, :md13, :md14, :md15, :md16, :md17, :md18, :md19, :md20);
SELECT "id", "file_path", "mimetype", "extension" FROM "attachments" WHERE "id" IN (:at1, :at2, :at3, :at4, :at5, :at6, :at7, :at8, :at9, :at10, :at11, :at12, :at13, :at14, :at15, :at16, :at17, :at18, :at19, :at20);
