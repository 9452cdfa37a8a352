-- wrk script of bench/load/run.
--
-- PIPELINE_DEPTH (default 16) requests are sent in one write, all of them the
-- request of the command line (its URL and -H fields); wrk counts every
-- response, so its requests/s counts requests, not writes, and a latency is
-- the time from the write to each response. With PIPELINE_DEPTH=1 the script
-- defines no request function and wrk sends its static request as without a
-- script.
--
-- done() prints one line, "RESULT key=value ...", that bench/load/run reads
-- instead of wrk's human-readable summary.

local depth = tonumber(os.getenv("PIPELINE_DEPTH") or "16") or 16

if depth > 1 then
  local batch

  init = function(args)
    local r = {}
    for i = 1, depth do
      r[i] = wrk.format()
    end
    batch = table.concat(r)
  end

  request = function()
    return batch
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
