#include "http/machine/connection.h"

#include <cassert>
#include <cstring>

#include "http/wire/diagnostics.h"
#include "http/wire/response.h"
#include "support/error.h"

namespace http {
namespace {

bool onlyLineEnds(std::string_view bytes) { return bytes.find_first_not_of("\r\n") == std::string_view::npos; }

}  // namespace

char* Connection::ReadSpace(ConnectionEnv& env) {
  assert(readsNow());
  if (in_ == nullptr) {
    size_t size = env.settings.readBufferSize;
    in_ = env.pools.reads.TakeOr([size] { return std::make_unique<char[]>(size); });
  }
  return in_.get() + inSize_;
}

Next Connection::OnReceived(ConnectionEnv& env, size_t n) {
  assert(readsNow() && in_ != nullptr && n > 0 && n <= ReadSpaceSize(env));
  inSize_ += static_cast<uint32_t>(n);
  return serveHeld(env);
}

Next Connection::OnPeerClosed(ConnectionEnv& env) {
  assert(readsNow());
  if (state_ == ConnState::kReadingBody) {
    std::string error;
    if (body_->framing.kind == BodyFraming::Kind::kChunked) {
      (void)body_->chunked.Eof();
      error = body_->chunked.ErrorText();
    } else {
      error = BodyErrorText(BodyError::kUnexpectedEof);
    }
    (void)refuse(env, false, std::move(error));
    return Next::kSend;
  }
  std::string_view held(in_.get(), inSize_);
  if (onlyLineEnds(held)) {
    // Nothing but line ends since the last request: the peer simply left.
    Close(env);
    return Next::kClose;
  }
  (void)refuse(env, false, HeadReadErrorText(held, kEofCause));
  return Next::kSend;
}

Next Connection::OnReadFailed(ConnectionEnv& env, int err) {
  // A peer that simply went away is worth no line; the cause decides that,
  // not the bytes it sent.
  assert(readsNow());
  const bool quiet = IsQuietErrno(err);
  std::string_view held(in_.get(), inSize_);
  if (state_ == ConnState::kReadingHead && !onlyLineEnds(held)) {
    (void)refuse(env, false, quiet ? std::string() : HeadReadErrorText(held, support::SysErrorText("read", err)));
    return Next::kSend;
  }
  if (!quiet) env.diagnostics.ServeError(support::SysErrorText("read", err));
  Close(env);
  return Next::kClose;
}

std::string_view Connection::PendingOutput() const {
  if (!holdsOutput()) return {};
  return std::string_view(*out_).substr(outSent_);
}

Next Connection::OnSent(ConnectionEnv& env, size_t n) {
  assert(holdsOutput() && n <= out_->size() - outSent_);
  outSent_ += static_cast<uint32_t>(n);
  if (holdsOutput()) return Next::kSend;
  if (out_ != nullptr) out_->clear();
  outSent_ = 0;
  if (state_ == ConnState::kClosing) {
    // The last answer is out: a refusal is reported only now, so that a
    // blocked console never holds back the peer's answer.
    Close(env);
    return Next::kClose;
  }
  // Requests that arrived while the answers were pending are served now.
  return serveHeld(env);
}

void Connection::ReleaseUnusedBuffers(ConnectionEnv& env) {
  if (holdsOutput()) return;
  if (out_ != nullptr) {
    out_->clear();
    outSent_ = 0;
    // An answer that grew the buffer (a long token) is not kept at that size.
    if (out_->capacity() <= env.settings.writeBufferSize + ConnectionPools::kOutputSlack) {
      env.pools.outputs.Give(std::move(out_));
    } else {
      out_.reset();
    }
  }
  if (inSize_ != 0) return;
  // Body bytes are taken as they arrive, so between reads a body streaming
  // through holds no buffer either: its cost is its head's copy and its state.
  env.pools.reads.Give(std::move(in_));
  headScanned_ = 0;
}

void Connection::Close(ConnectionEnv& env) {
  reportRefusal(env);
  releaseBody(env);
  inSize_ = 0;
  if (out_ != nullptr) out_->clear();
  outSent_ = 0;
  ReleaseUnusedBuffers(env);
  state_ = ConnState::kClosed;
}

// Serves every complete request held, appending the answers to the output.
// The answers are sent when no complete request is left, when they reach the
// write buffer size, after an interim answer, or before a close.
Next Connection::serveHeld(ConnectionEnv& env) {
  takeOutput(env);
  size_t pos = 0;
  Step step = Step::kServed;
  cut_ = false;
  while (pos < inSize_) {
    step = state_ == ConnState::kReadingBody ? onBody(env, pos) : onHead(env, pos);
    if (step == Step::kNeedMore || step == Step::kStop || step == Step::kSendNow) break;
    // The write buffer size is at least 1: a batch is sent only once it holds an answer.
    if (out_->size() >= env.settings.writeBufferSize) {
      cut_ = pos < inSize_;
      break;
    }
  }
  compact(pos);
  if (state_ == ConnState::kClosing || holdsOutput()) return Next::kSend;
  ReleaseUnusedBuffers(env);
  return Next::kRead;
}

// The output buffer, taken from the pools if the connection holds none. It
// has room for a batch of answers and the one that passes the batch size.
void Connection::takeOutput(ConnectionEnv& env) {
  if (out_ != nullptr) return;
  size_t reserve = env.settings.writeBufferSize + ConnectionPools::kOutputSlack;
  out_ = env.pools.outputs.TakeOr([reserve] {
    auto out = std::make_unique<std::string>();
    out->reserve(reserve);
    return out;
  });
}

// Drops the bytes before `pos`: a partial request moves to the buffer's start.
void Connection::compact(size_t pos) {
  if (pos == 0) return;
  std::memmove(in_.get(), in_.get() + pos, inSize_ - pos);
  inSize_ -= static_cast<uint32_t>(pos);
}

Connection::Step Connection::onHead(ConnectionEnv& env, size_t& pos) {
  std::string_view avail(in_.get() + pos, inSize_ - pos);
  RequestHead head;
  env.ctx.Reset();
  std::vector<HeaderField>& fields = env.ctx.MutableHeaders();
  HeadResult r = ParseRequestHead(avail, pos == 0 ? headScanned_ : 0, head, fields, env.ctx.MutableKnown());
  switch (r.status) {
    case HeadStatus::kPartial:
      // The head limit is the buffer: skipped empty lines count toward it.
      if (pos == 0 && inSize_ == env.settings.readBufferSize) {
        return refuse(env, true, HeadReadErrorText(avail, HeadTooLargeCause(env.settings.readBufferSize)));
      }
      headScanned_ = static_cast<uint32_t>(avail.size());
      return Step::kNeedMore;
    case HeadStatus::kError:
      return refuse(env, false, HeadReadErrorText(avail, HeadErrorCause(r.cause, avail)));
    case HeadStatus::kComplete:
      break;
  }
  headScanned_ = 0;
  // The names stay as received until the entry lists them, so that a
  // diagnostic quotes them as they came.
  env.ctx.FieldsParsed(in_.get());
  return onWholeHead(env, head, avail.substr(0, r.consumed), pos);
}

// The head `bytes` at `pos` has parsed into `head` and the context's fields:
// the request is served at once, refused, or its body begun. Inlined: it is
// the second half of onHead, on every request's path.
[[gnu::always_inline]] inline Connection::Step Connection::onWholeHead(ConnectionEnv& env, const RequestHead& head,
                                                                       std::string_view bytes, size_t& pos) {
  const BodyFraming framing =
      DecideBodyFraming(head.method, env.ctx.MutableHeaders(), env.ctx.Known(), env.settings.maxRequestBodySize);
  // The interim answer goes out before the body is read, a refusal after it.
  if (framing.expectContinue) out_->append(kContinueAnswer);
  switch (framing.kind) {
    case BodyFraming::Kind::kNone: {
      pos += bytes.size();
      const Step step = serve(env, head, false);
      if (step == Step::kStop) state_ = ConnState::kClosing;
      return step;
    }
    case BodyFraming::Kind::kRefused:
      return refuse(env, false, std::string(BodyErrorText(framing.error)));
    case BodyFraming::Kind::kLength:
    case BodyFraming::Kind::kChunked:
      break;
  }
  startBody(env, framing, bytes);
  pos += bytes.size();
  return framing.expectContinue ? Step::kSendNow : Step::kServed;
}

void Connection::startBody(ConnectionEnv& env, const BodyFraming& framing, std::string_view bytes) {
  body_ = env.pools.bodies.TakeOr([] { return std::make_unique<BodyState>(); });
  BodyState& b = *body_;
  b.head.assign(bytes);
  b.framing = framing;
  // The boundary points into the read buffer, which body bytes overwrite.
  b.framing.boundary = RebaseView(framing.boundary, bytes.data(), b.head.data());
  b.remaining = framing.kind == BodyFraming::Kind::kLength ? framing.length : 0;
  b.chunked = ChunkedDecoder{};
  b.checkForm = !b.framing.boundary.empty();
  if (b.checkForm) b.multipart.Start(b.framing.boundary);
  state_ = ConnState::kReadingBody;
}

Connection::Step Connection::onBody(ConnectionEnv& env, size_t& pos) {
  BodyState& b = *body_;
  std::string_view avail(in_.get() + pos, inSize_ - pos);
  bool done = false;
  if (b.framing.kind == BodyFraming::Kind::kChunked) {
    std::string_view rest = avail;
    ChunkedDecoder::Status s = b.chunked.Feed(rest, env.settings.maxRequestBodySize);
    pos += avail.size() - rest.size();
    if (s == ChunkedDecoder::Status::kError) return refuse(env, false, b.chunked.ErrorText());
    done = s == ChunkedDecoder::Status::kDone;
  } else {
    size_t take = avail.size() < b.remaining ? avail.size() : static_cast<size_t>(b.remaining);
    if (b.checkForm && b.multipart.Feed(avail.substr(0, take)) != MultipartCheck::Status::kOk) {
      return refuse(env, false, b.multipart.ErrorText());
    }
    b.remaining -= take;
    pos += take;
    done = b.remaining == 0;
    if (done && b.checkForm && b.multipart.Finish() != MultipartCheck::Status::kOk) {
      return refuse(env, false, b.multipart.ErrorText());
    }
  }
  if (!done) return Step::kNeedMore;
  // Another connection's request may have been served from the context since
  // this head was read: the head is parsed again, from its copy.
  env.ctx.Reset();
  RequestHead head;
  const HeadResult again = ParseRequestHead(b.head, 0, head, env.ctx.MutableHeaders(), env.ctx.MutableKnown());
  // These bytes parsed whole once; if they did not now, the request would be
  // served from a head half read: it is refused instead.
  assert(again.status == HeadStatus::kComplete && again.consumed == b.head.size());
  if (again.status != HeadStatus::kComplete) {
    return refuse(env, false, HeadReadErrorText(b.head, HeadErrorCause(again.cause, b.head)));
  }
  env.ctx.FieldsParsed(b.head.data());
  const Step step = serve(env, head, b.framing.closeAfter);
  releaseBody(env);
  state_ = step == Step::kStop ? ConnState::kClosing : ConnState::kReadingHead;
  return step;
}

// Calls the request entry and appends its answer: kServed, or kStop when the
// answer closes the connection. The header fields are already in the
// context.
Connection::Step Connection::serve(ConnectionEnv& env, const RequestHead& head, bool forceClose) {
  RequestCtx& ctx = env.ctx;
  ctx.SetRequest(head.method, head.uri, head.http11);
  env.settings.handler(ctx);

  ResponseParts parts;
  parts.status = ctx.StatusCode();
  parts.hasContentType = ctx.HasContentType();
  parts.contentType = ctx.ContentType();
  parts.body = ctx.Body();
  parts.headRequest = head.method == "HEAD";
  const Persistence persistence = DecidePersistence(head.http11, ctx.MutableHeaders(), ctx.Known(), forceClose);
  parts.connection = persistence.field;
  char date[kDateSize];
  env.date(date);
  AppendResponse(*out_, parts, date);
  return persistence.keepAlive ? Step::kServed : Step::kStop;
}

// Answers 400 or 431 without calling the entry, closes once the answer is out
// and reports the error then. Nothing after the refused bytes is read.
Connection::Step Connection::refuse(ConnectionEnv& env, bool headTooLarge, std::string error) {
  takeOutput(env);
  char date[kDateSize];
  env.date(date);
  AppendServerAnswer(*out_, headTooLarge ? ServerAnswer::kHeadTooLarge : ServerAnswer::kBadRequest, date);
  if (!error.empty()) refusal_ = std::make_unique<std::string>(std::move(error));
  releaseBody(env);
  state_ = ConnState::kClosing;
  return Step::kStop;
}

void Connection::reportRefusal(ConnectionEnv& env) {
  if (refusal_ == nullptr) return;
  env.diagnostics.ServeError(*refusal_);
  refusal_.reset();
}

void Connection::releaseBody(ConnectionEnv& env) {
  assert((body_ != nullptr) == (state_ == ConnState::kReadingBody));
  if (body_ == nullptr) return;
  // A long head's copy is not kept.
  if (body_->head.capacity() > ConnectionPools::kHeadCopyBound) std::string().swap(body_->head);
  env.pools.bodies.Give(std::move(body_));
}

}  // namespace http
