-- GET /api/v1/auth/check as separate statements: the session by its id,
-- then its user by the id the session row holds. Variables (pgbench -D):
--   session  the session's id (hex of 16 bytes)
SELECT "id", "user_id", "expiry" FROM "sessions" WHERE "id" = :session ORDER BY "sessions"."id" LIMIT 1 \gset session_
SELECT "id", "username", "password", "email", "asymmetric_private_key", "asymmetric_public_key", "symmetric_key", "attachment_id", "message_expiry_default" FROM "users" WHERE "id" = :session_user_id ORDER BY "users"."id" LIMIT 1;
