-- wrk script for POST /api/v1/auth/message: one element, a text message
-- data and one message for each of two members, the message data under a
-- fresh id per request (as a client draws it).
-- Arguments after "--": session token, first and second association key.

local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end

local hex = "0123456789abcdef"
local function uuid()
  local t = {}
  for i = 1, 32 do
    local r = math.random(1, 16)
    t[i] = hex:sub(r, r)
  end
  t[13] = "4"
  local v = math.random(9, 12)
  t[17] = hex:sub(v, v)
  return table.concat(t, "", 1, 8) .. "-" .. table.concat(t, "", 9, 12) .. "-" ..
      table.concat(t, "", 13, 16) .. "-" .. table.concat(t, "", 17, 20) .. "-" ..
      table.concat(t, "", 21, 32)
end

-- The same sizes as the pgbench statements of bench/messages.sh.
local text = string.rep("d", 256)
local key = string.rep("k", 344)
local template

function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
  wrk.method = "POST"
  wrk.headers["Cookie"] = "session_token=" .. args[1]
  wrk.headers["Content-Type"] = "application/json"
  template = '[{"message_data": {"id": "%s", "data": "' .. text ..
      '", "sender_id": "enc-sender", "symmetric_key": "' .. key .. '"}, "message": [' ..
      '{"message_data_id": "%s", "association_key": "' .. args[2] ..
      '", "symmetric_key": "' .. key .. '", "expiry": "2030-01-01T00:00:00Z"}, ' ..
      '{"message_data_id": "%s", "association_key": "' .. args[3] ..
      '", "symmetric_key": "' .. key .. '", "expiry": "2030-01-01T00:00:00Z"}]}]'
end

function request()
  local id = uuid()
  return wrk.format(nil, nil, nil, string.format(template, id, id, id))
end
