# bench/logs/check.awk GOT-FILES... - LOG: counts, for the requests the
# service answered (their tokens in the GOT files, one a line), the console
# lines that should be in the log (the standard input, "-") and are not, and
# the lines in the log that are not one of a request's four lines whole.
# Each answered request wrote "come GET /my/callback/api?echostr=T",
# "Check echostr: T", "Check OK." and "Check return 200 T" before its answer
# was sent. Prints: answered, lines expected, lost, torn (lines that are none
# of those forms, or a token line seen twice, the first few also on standard
# error), and the start-up lines seen. What is missing goes to standard error
# too (the first few) (with the readiness probe's GET /ready).
# A token: "t<thread>-<n>", or that followed by "-", 5000 x's and "-end".
function token(t,  head) {
  if (t ~ /^t[0-9]+-[0-9]+$/) return 1
  if (t !~ /^t[0-9]+-[0-9]+-x+-end$/) return 0
  head = t
  sub(/-x+-end$/, "", head)
  return length(t) == length(head) + 5005
}
FILENAME != "-" {
  if (token($0)) want[$0] = 1
  else badanswer++
  next
}
{
  line = $0
  if (line == "Check OK.") { ok++; next }
  if (line ~ /^(CallbackApiSvrCommand Run|listen_addr: .*|channelkey: .*|come GET \/ready)$/) { startup++; next }
  kind = ""
  if (substr(line, 1, 34) == "come GET /my/callback/api?echostr=") { kind = "c"; t = substr(line, 35) }
  else if (substr(line, 1, 15) == "Check echostr: ") { kind = "e"; t = substr(line, 16) }
  else if (substr(line, 1, 17) == "Check return 200 ") { kind = "r"; t = substr(line, 18) }
  if (kind == "" || !token(t) || seen[kind, t]++) {
    if (torn++ < 5) printf "not whole: %s\n", substr(line, 1, 120) > "/dev/stderr"
  }
}
END {
  answered = 0; lost = 0
  for (t in want) {
    answered++
    for (k = 1; k <= 3; k++) {
      if ((substr("cer", k, 1), t) in seen) continue
      if (lost++ < 5) printf "missing: the %s line of %s\n", substr("cer", k, 1), substr(t, 1, 40) > "/dev/stderr"
    }
  }
  if (ok < answered) {
    printf "missing: %d \"Check OK.\" lines\n", answered - ok > "/dev/stderr"
    lost += answered - ok
  }
  printf "answered %d expected %d lost %d torn %d startup %d badanswers %d\n", answered, 4 * answered, lost, torn + 0, startup + 0, badanswer + 0
}
