/*
 * Keeps one request and its response in buffers reused from request to request. Reset empties them
 * before the next fields and request line are stored as views. Normalising names and parsing the
 * query wait for the first call that needs them.
 */
#include "http/machine/request_ctx.h"

#include "http/wire/head_parser.h"

namespace http {
void RequestCtx::Reset() {
  method_ = {};
  uri_ = {};
  http11_ = false;
  headers_.clear();
  known_.Clear();
  unnormalised_ = nullptr;
  queryParsed_ = false;
  queryBytes_.clear();
  queryArgs_.clear();
  status_ = kStatusOk;
  hasContentType_ = false;
  contentType_.clear();
  body_.clear();
}

void RequestCtx::SetRequest(std::string_view method, std::string_view uri, bool http11) {
  method_ = method;
  uri_ = uri;
  http11_ = http11;
}

void RequestCtx::AddHeader(std::string_view name, std::string_view value) {
  // Noted before the push, while the size is still the index this field will get: 0 for the first.
  known_.Note(name, headers_.size());
  headers_.push_back({name, value});
}

const std::vector<HeaderField>& RequestCtx::Headers() {
  if (unnormalised_ != nullptr) {
    // The views are read-only: each name's offset from the writable base gives a writable pointer
    // to the same bytes.
    for (const HeaderField& f : headers_)
      NormalizeHeaderName(unnormalised_ + (f.name.data() - unnormalised_), f.name.size());
    unnormalised_ = nullptr;
  }
  return headers_;
}

std::optional<std::string_view> RequestCtx::Header(std::string_view name) const {
  if (const KnownName known = ClassifyHeaderName(name); known != KnownName::kCount) return Header(known);
  for (const HeaderField& field : headers_) {
    if (HeaderNameEquals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::string_view RequestCtx::QueryArg(std::string_view name) {
  // A flag, since an empty list can also mean a parsed query without arguments.
  if (!queryParsed_) {
    ParseQueryArgs(uri_, queryBytes_, queryArgs_);
    queryParsed_ = true;
  }
  // The offsets lie inside queryBytes_ by ParseQueryArgs's contract.
  const char* bytes = queryBytes_.data();
  for (const QueryArgRef& arg : queryArgs_) {
    if (std::string_view(bytes + arg.nameOffset, arg.nameSize) == name) {
      return std::string_view(bytes + arg.valueOffset, arg.valueSize);
    }
  }
  return {};
}

void RequestCtx::SetContentType(std::string_view type) {
  contentType_.assign(type);
  // Kept apart from the text, so that an empty type still counts as set.
  hasContentType_ = true;
}

}  // namespace http
