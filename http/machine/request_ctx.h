#pragma once
// The per-request object the server hands to its request entry: what was
// received (method, URI, version, header fields) and the response being built
// (status, content type, body).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/wire/header_field.h"
#include "http/wire/query.h"
#include "http/wire/status.h"

namespace http {

class RequestCtx {
 public:
  RequestCtx() = default;
  RequestCtx(const RequestCtx&) = delete;
  RequestCtx& operator=(const RequestCtx&) = delete;

  // --- Filled by the server (or a test) before the request entry runs. ---
  // The views must stay valid until the response is written; the server's
  // point into the connection's read buffer.
  // Clears request and response, keeping the buffers' capacity. The field
  // list so keeps the most fields a head has had, at most one per two bytes of
  // the read buffer: a cost of the thread's context, not of a connection (a
  // list let go and grown again for each such head would scatter its blocks
  // among the connections' buffers and cost more).
  void Reset();
  void SetRequest(std::string_view method, std::string_view uri, bool http11);
  // A field with its name as it is to be seen (not normalised here).
  void AddHeader(std::string_view name, std::string_view value);
  // The server's head parser appends the fields here directly, with their
  // names as received, indexes them in MutableKnown by the names looked up on
  // every request, then calls FieldsParsed.
  std::vector<HeaderField>& MutableHeaders() { return headers_; }
  KnownFields& MutableKnown() { return known_; }
  // The names of the parsed fields point into `head`, which the context may
  // rewrite: they are normalised there when Headers() is first called, so
  // that a request nobody lists the fields of costs no normalisation.
  void FieldsParsed(char* head) { unnormalised_ = head; }

  // --- What the request entry reads. ---
  std::string_view Method() const { return method_; }
  std::string_view RequestURI() const { return uri_; }
  bool IsHTTP11() const { return http11_; }
  // The first field of that name, whatever the case of either name.
  std::optional<std::string_view> Header(std::string_view name) const;
  std::optional<std::string_view> Header(KnownName name) const { return known_.First(name, headers_); }
  const KnownFields& Known() const { return known_; }
  // The fields in the order received, names normalised.
  const std::vector<HeaderField>& Headers();
  // The decoded value of the first query argument of exactly that name; empty
  // when absent. The query is parsed on the first call of a request.
  // The view is valid until Reset().
  std::string_view QueryArg(std::string_view name);

  // --- The response. ---
  void SetStatusCode(Status status) { status_ = status; }
  void SetContentType(std::string_view type);
  void AppendBody(std::string_view bytes) { body_.append(bytes); }

  Status StatusCode() const { return status_; }
  bool HasContentType() const { return hasContentType_; }
  std::string_view ContentType() const { return contentType_; }
  std::string_view Body() const { return body_; }

 private:
  std::string_view method_, uri_;
  bool http11_ = false;
  std::vector<HeaderField> headers_;
  KnownFields known_;
  char* unnormalised_ = nullptr;  // the bytes the names point into, until normalised

  bool queryParsed_ = false;
  std::string queryBytes_;
  std::vector<QueryArgRef> queryArgs_;

  Status status_ = kStatusOk;
  bool hasContentType_ = false;
  std::string contentType_;
  std::string body_;
};

}  // namespace http
