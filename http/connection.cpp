#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/os/date.h"
#include "http/os/listen_addr.h"
#include "http/os/socket_close.h"
#include "http/wire/body_framing.h"
#include "http/wire/chunked.h"
#include "http/wire/diagnostics.h"
#include "http/wire/head_parser.h"
#include "http/wire/multipart.h"
#include "http/wire/response.h"
#include "support/error.h"
#include "support/server_log.h"

namespace http {

// What a connection holds between requests is this struct alone; the buffers
// are taken from the worker's free lists while bytes are held.
struct Conn {
  int fd = -1;
  sockaddr_in peer{};
  char* in = nullptr;  // read buffer of settings.readBufferSize bytes
  size_t inSize = 0;
  size_t headScanned = 0;  // length of the partial head at the last scan
  std::string* out = nullptr;
  size_t outSent = 0;
  bool watchingWrite = false;
  bool closeAfterFlush = false;
  BodyState* body = nullptr;  // while a request body streams through
};

// A request whose body is being read. The head is copied out of the read
// buffer so that the whole buffer is free for body bytes; the entry sees views
// into the copy.
struct BodyState {
  std::string head;
  BodyFraming framing{};
  uint64_t remaining = 0;
  ChunkedDecoder chunked{};
  MultipartCheck multipart;
  bool checkForm = false;
};

namespace {

constexpr size_t kMaxFreeBuffers = 1024;

bool onlyLineEnds(std::string_view bytes) { return bytes.find_first_not_of("\r\n") == std::string_view::npos; }

}  // namespace

Worker::Worker(const ServerSettings& settings, std::atomic<size_t>& active) : settings_(settings), active_(active) {}

int Worker::Start() {
  if (!loop_.Ok()) return errno;
  std::thread([this] { run(); }).detach();
  return 0;
}

bool Worker::Adopt(int fd, const sockaddr_in& peer) {
  Conn* c = new Conn;
  c->fd = fd;
  c->peer = peer;
  if (loop_.Add(fd, c, true, false) != 0) {
    close(fd);
    delete c;
    return false;
  }
  return true;
}

void Worker::run() {
  constexpr size_t kMaxEvents = 256;
  FiredEvent events[kMaxEvents];
  for (;;) {
    size_t n = loop_.Wait(events, kMaxEvents, -1);
    for (size_t i = 0; i < n; ++i) {
      onEvent(static_cast<Conn*>(events[i].owner), events[i].readable, events[i].writable);
    }
    // Closed connections are freed only here, so no code on the way out of an
    // event handler touches freed memory.
    for (Conn* c : dead_) delete c;
    dead_.clear();
  }
}

void Worker::onEvent(Conn* c, bool readable, bool writable) {
  if (c->fd < 0) return;
  if (c->watchingWrite) {
    if (writable) onWritable(c);
    return;
  }
  if (readable) onReadable(c);
}

void Worker::acquireBuffers(Conn* c) {
  if (c->in == nullptr) {
    if (freeReadBuffers_.empty()) {
      c->in = new char[settings_.readBufferSize];
    } else {
      c->in = freeReadBuffers_.back();
      freeReadBuffers_.pop_back();
    }
  }
  if (c->out == nullptr) {
    if (freeOutputs_.empty()) {
      c->out = new std::string;
      c->out->reserve(settings_.writeBufferSize + 512);
    } else {
      c->out = freeOutputs_.back();
      freeOutputs_.pop_back();
    }
  }
}

void Worker::releaseBuffersIfIdle(Conn* c) {
  if (c->inSize != 0 || c->body != nullptr) return;
  if (c->out != nullptr && c->out->size() != c->outSent) return;
  // The free lists keep what a burst of busy connections needed, up to a
  // bound, so memory stays flat from one burst to the next.
  if (c->in != nullptr) {
    if (freeReadBuffers_.size() < kMaxFreeBuffers) {
      freeReadBuffers_.push_back(c->in);
    } else {
      delete[] c->in;
    }
    c->in = nullptr;
  }
  if (c->out != nullptr) {
    c->outSent = 0;
    if (freeOutputs_.size() < kMaxFreeBuffers) {
      c->out->clear();
      freeOutputs_.push_back(c->out);
    } else {
      delete c->out;
    }
    c->out = nullptr;
  }
  c->headScanned = 0;
}

void Worker::releaseBody(Conn* c) {
  if (c->body == nullptr) return;
  if (freeBodies_.size() < kMaxFreeBuffers) {
    freeBodies_.push_back(c->body);
  } else {
    delete c->body;
  }
  c->body = nullptr;
}

void Worker::onReadable(Conn* c) {
  acquireBuffers(c);
  ssize_t n;
  do {
    n = recv(c->fd, c->in + c->inSize, settings_.readBufferSize - c->inSize, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    c->inSize += static_cast<size_t>(n);
    process(c);
    return;
  }
  if (n == 0) {
    onPeerClosed(c);
    return;
  }
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    releaseBuffersIfIdle(c);
    return;
  }
  logServeError(c, support::SysErrorText("read", err));
  closeConn(c);
}

void Worker::onWritable(Conn* c) {
  if (!flush(c)) return;
  if (c->closeAfterFlush) {
    closeConn(c);
    return;
  }
  if (!watch(c, true, false)) return;
  // Requests that arrived while the output was blocked are served now.
  process(c);
}

bool Worker::watch(Conn* c, bool read, bool write) {
  c->watchingWrite = write;
  if (loop_.Modify(c->fd, c, read, write) != 0) {
    closeConn(c);
    return false;
  }
  return true;
}

void Worker::onPeerClosed(Conn* c) {
  if (c->body != nullptr) {
    std::string error;
    if (c->body->framing.kind == BodyFraming::Kind::kChunked) {
      (void)c->body->chunked.Eof();
      error = c->body->chunked.ErrorText();
    } else {
      error = BodyErrorText(BodyError::kUnexpectedEof);
    }
    refuse(c, false, error);
    return;
  }
  std::string_view held(c->in, c->inSize);
  if (onlyLineEnds(held)) {
    // Nothing but line ends since the last request: the peer simply left.
    closeConn(c);
    return;
  }
  refuse(c, false, HeadReadErrorText(held, kEofCause));
}

// Serves every complete request in the read buffer, appending the responses to
// the output, and sends when no complete request is left, when the output
// reaches the write buffer size, or before a close.
void Worker::process(Conn* c) {
  size_t pos = 0;
  bool more = true;
  while (more && !c->closeAfterFlush && pos < c->inSize) {
    more = c->body != nullptr ? processBody(c, pos) : processHead(c, pos);
    if (c->fd < 0) return;  // closed
    if (more && c->out->size() >= settings_.writeBufferSize && !flush(c)) {
      // The peer does not take our output: stop reading until it does.
      if (c->fd >= 0) compact(c, pos);
      return;
    }
  }
  compact(c, pos);
  finishOrClose(c);
}

// Drops the bytes before `pos`: a partial request moves to the buffer's start.
void Worker::compact(Conn* c, size_t pos) {
  if (pos == 0) return;
  std::memmove(c->in, c->in + pos, c->inSize - pos);
  c->inSize -= pos;
}

// Parses the head at `pos`; returns true when a request was consumed and the
// loop should go on.
bool Worker::processHead(Conn* c, size_t& pos) {
  std::string_view avail(c->in + pos, c->inSize - pos);
  RequestHead head;
  ctx_.Reset();
  std::vector<HeaderField>& fields = ctx_.MutableHeaders();
  HeadResult r = ParseRequestHead(avail, pos == 0 ? c->headScanned : 0, head, fields);
  switch (r.status) {
    case HeadStatus::kPartial:
      // The head limit is the buffer: skipped empty lines count toward it.
      if (pos == 0 && c->inSize == settings_.readBufferSize) {
        refuse(c, true, HeadReadErrorText(avail, HeadTooLargeCause(settings_.readBufferSize)));
        return false;
      }
      c->headScanned = avail.size();
      return false;
    case HeadStatus::kError: {
      std::string cause;
      switch (r.cause) {
        case HeadError::kEmptyUri:
          cause = EmptyUriCause(avail);
          break;
        case HeadError::kNoColon:
          cause = NoColonCause(avail);
          break;
        default:
          cause = NoMethodCause(avail);
          break;
      }
      refuse(c, false, HeadReadErrorText(avail, cause));
      return false;
    }
    case HeadStatus::kComplete:
      break;
  }
  c->headScanned = 0;
  // Names are normalised only now, so that a diagnostic quotes them as received.
  for (HeaderField& f : fields) NormalizeHeaderName(c->in + (f.name.data() - c->in), f.name.size());
  BodyFraming framing = DecideBodyFraming(head.method, fields, settings_.maxRequestBodySize);
  if (framing.expectContinue) {
    c->out->append(kContinueAnswer);
    // The interim answer goes out at once; when the socket would block, it
    // goes first once the socket is writable, and the body is read on.
    if (!flush(c) && c->fd < 0) return false;
  }
  if (framing.kind == BodyFraming::Kind::kNone) {
    serve(c, head.method, head.uri, head.http11, false);
    pos += r.consumed;
    return true;
  }
  if (framing.kind == BodyFraming::Kind::kRefused) {
    refuse(c, false, BodyErrorText(framing.error));
    return false;
  }
  startBody(c, avail.substr(0, r.consumed));
  pos += r.consumed;
  return true;
}

void Worker::startBody(Conn* c, std::string_view headBytes) {
  BodyState* body;
  if (freeBodies_.empty()) {
    body = new BodyState;
  } else {
    body = freeBodies_.back();
    freeBodies_.pop_back();
  }
  body->head.assign(headBytes);
  // Frame from the copy: the views of the first parse point into the read
  // buffer, which body bytes overwrite.
  RequestHead head;
  (void)ParseRequestHead(body->head, 0, head, ctx_.MutableHeaders());
  body->framing = DecideBodyFraming(head.method, ctx_.MutableHeaders(), settings_.maxRequestBodySize);
  body->remaining = body->framing.kind == BodyFraming::Kind::kLength ? body->framing.length : 0;
  body->chunked = ChunkedDecoder{};
  body->checkForm = false;
  if (!body->framing.boundary.empty()) {
    body->checkForm = true;
    body->multipart.Start(body->framing.boundary);
  }
  c->body = body;
}

bool Worker::processBody(Conn* c, size_t& pos) {
  BodyState& b = *c->body;
  std::string_view avail(c->in + pos, c->inSize - pos);
  bool done = false;
  if (b.framing.kind == BodyFraming::Kind::kChunked) {
    std::string_view rest = avail;
    ChunkedDecoder::Status s = b.chunked.Feed(rest, settings_.maxRequestBodySize);
    pos += avail.size() - rest.size();
    if (s == ChunkedDecoder::Status::kError) {
      refuse(c, false, b.chunked.ErrorText());
      return false;
    }
    done = s == ChunkedDecoder::Status::kDone;
  } else {
    size_t take = avail.size() < b.remaining ? avail.size() : static_cast<size_t>(b.remaining);
    if (b.checkForm && b.multipart.Feed(avail.substr(0, take)) != MultipartCheck::Status::kOk) {
      refuse(c, false, b.multipart.ErrorText());
      return false;
    }
    b.remaining -= take;
    pos += take;
    done = b.remaining == 0;
    if (done && b.checkForm && b.multipart.Finish() != MultipartCheck::Status::kOk) {
      refuse(c, false, b.multipart.ErrorText());
      return false;
    }
  }
  if (!done) return pos < c->inSize;
  RequestHead head;
  ctx_.Reset();
  (void)ParseRequestHead(b.head, 0, head, ctx_.MutableHeaders());
  bool closeAfter = b.framing.closeAfter;
  serve(c, head.method, head.uri, head.http11, closeAfter);
  releaseBody(c);
  return true;
}

// Calls the request entry and appends the response. The header fields are
// already in ctx_.
void Worker::serve(Conn* c, std::string_view method, std::string_view uri, bool http11, bool forceClose) {
  ctx_.SetRequest(method, uri, http11);
  settings_.handler(ctx_);

  ResponseParts parts;
  parts.status = ctx_.StatusCode();
  parts.hasContentType = ctx_.HasContentType();
  parts.contentType = ctx_.ContentType();
  parts.body = ctx_.Body();
  parts.headRequest = method == "HEAD";
  Persistence persistence = DecidePersistence(http11, ctx_.Header("Connection"), forceClose);
  parts.connection = persistence.field;
  char date[kDateSize];
  CopyCurrentDate(date);
  AppendResponse(*c->out, parts, date);
  if (!persistence.keepAlive) c->closeAfterFlush = true;
}

// Answers 400 or 431 without calling the entry, logs the error and closes.
void Worker::refuse(Conn* c, bool headTooLarge, std::string_view error) {
  acquireBuffers(c);
  char date[kDateSize];
  CopyCurrentDate(date);
  AppendServerAnswer(*c->out, headTooLarge ? ServerAnswer::kHeadTooLarge : ServerAnswer::kBadRequest, date);
  logServeError(c, error);
  releaseBody(c);
  c->closeAfterFlush = true;
  if (flush(c)) closeConn(c);
}

// Sends the pending output. Returns true when all of it is out; false when the
// socket would block (the connection now waits for writability) or failed
// (the connection is closed: check c->fd).
bool Worker::flush(Conn* c) {
  std::string& out = *c->out;
  while (c->outSent < out.size()) {
    ssize_t n = send(c->fd, out.data() + c->outSent, out.size() - c->outSent, MSG_NOSIGNAL);
    if (n >= 0) {
      c->outSent += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!c->watchingWrite) (void)watch(c, false, true);
      return false;
    }
    logServeError(c, support::SysErrorText("write", err));
    closeConn(c);
    return false;
  }
  out.clear();
  c->outSent = 0;
  return true;
}

void Worker::finishOrClose(Conn* c) {
  if (!flush(c)) return;
  if (c->closeAfterFlush) {
    closeConn(c);
    return;
  }
  releaseBuffersIfIdle(c);
}

void Worker::closeConn(Conn* c) {
  if (c->fd < 0) return;
  DrainAndClose(c->fd);
  c->fd = -1;
  releaseBody(c);
  c->inSize = 0;
  if (c->out != nullptr) c->out->clear();
  c->outSent = 0;
  releaseBuffersIfIdle(c);
  active_.fetch_sub(1, std::memory_order_relaxed);
  dead_.push_back(c);
}

void Worker::logServeError(Conn* c, std::string_view error) {
  if (IsQuietServeError(error)) return;
  support::LogServerLine(ServeErrorLine(LocalAddressText(c->fd), AddressText(c->peer), error), settings_.logFd);
}

}  // namespace http
