-- wrk script for bench/logs/run: every request carries a token of its own,
-- "t<thread>-<n>", and every 50th a long one ("t<thread>-<n>-x...x-end",
-- 5000 x's) whose console lines are longer than a pipe writes in one piece.
-- Each thread writes the tokens of the answers it got, one a line, to
-- $TOKENS_DIR/got-<thread>, so that the check knows exactly which requests
-- the service answered and so wrote four lines for.
local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

local auth
local long = string.rep("x", 5000)

function init(args)
  n = 0
  out = io.open(os.getenv("TOKENS_DIR") .. "/got-" .. id, "w")
  auth = "Basic " .. os.getenv("BASIC_CREDENTIALS")
end

function request()
  n = n + 1
  local token = "t" .. id .. "-" .. n
  if n % 50 == 0 then token = token .. "-" .. long .. "-end" end
  return wrk.format("GET", "/my/callback/api?echostr=" .. token, {["Authorization"] = auth})
end

function response(status, headers, body)
  if status == 200 then out:write(body, "\n") else out:write("status ", status, "\n") end
end

function done(summary, latency, requests)
  io.write(string.format("answered %d\n", summary.requests))
end
