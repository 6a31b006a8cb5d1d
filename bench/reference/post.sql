-- POST /api/v1/auth/message, one element for two members, as separate
-- statements: the session, its user, then the message data in a
-- transaction of its own and the two messages in another. Each run stores
-- a fresh message data id (drawn from a random number) and fresh message ids.
-- Variables (pgbench -D):
--   session  the session's id (hex of 16 bytes)
--   text     the message data's content
--   wrapped  the symmetric key stored with the message data and each message
--   a, b     the two members' association keys
\set r random(1, 9223372036854775806)
SELECT "id", "user_id", "expiry" FROM "sessions" WHERE "id" = :session ORDER BY "sessions"."id" LIMIT 1 \gset session_
SELECT "id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default" FROM "users" WHERE "id" = :session_user_id ORDER BY "users"."id" LIMIT 1;
BEGIN;
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES (md5(:r::text)::uuid, :text, NULL, 'enc-sender', :wrapped) ON CONFLICT DO NOTHING;
COMMIT;
BEGIN;
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") VALUES (gen_random_uuid(), md5(:r::text)::uuid, :wrapped, :a, '2030-01-01T00:00:00Z', timestamptz '2030-01-01 00:00:00+00', now()), (gen_random_uuid(), md5(:r::text)::uuid, :wrapped, :b, '2030-01-01T00:00:00Z', timestamptz '2030-01-01 00:00:00+00', now());
COMMIT;
