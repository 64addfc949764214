/*
 * Parses a request lazily. The query is parsed on the first Query call, and ParseForm merges
 * urlencoded body values and query values into form. ParseMultipartForm runs ParseForm first and
 * then adds multipart values to both form and post_form. FormValue, PostFormValue and FormFile
 * start this parsing when it has not run. The pairs of the query and of the body are counted
 * before parsing, so more than kMaxParams are refused without being parsed.
 */
#include "base/http/request.h"

#include "base/http/mime.h"

namespace base::http {
namespace {

// Values are appended, so a key already present keeps its earlier values first.
void AppendValues(Values& to, const Values& from) {
  for (const auto& [k, vs] : from) to.map()[k].Append(vs);
}

// The number of "&"-separated pairs of a query or form body, counted before parsing it.
size_t CountPairs(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t amp = s.find('&');
    // Empty pairs are not counted: "a=1&&b" counts 2 and "&" counts 0.
    if (amp != 0) ++n;
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return n;
}

}  // namespace

const Error& ErrTooManyParams() {
  static const Error e = std::make_shared<BadRequestError>(
      "http: too many parameters (more than " + std::to_string(kMaxParams) + ")");
  return e;
}

Request::Request() : body_(std::make_shared<StringReader>(std::string())) {}

Request::Request(std::string m, std::string_view target, std::string body)
    : method(std::move(m)), body_(std::make_shared<StringReader>(body)) {
  // A target that is not a request URI is parsed as a general URL instead.
  if (ParseRequestURI(target, url)) ParseURL(target, url);
  request_uri = std::string(target);
  // Test defaults: host "example.com" when the target names none, and a fixed peer address.
  host = url.host.empty() ? "example.com" : url.host;
  remote_addr = "192.0.2.1:1234";
  content_length = static_cast<int64_t>(body.size());
}

void Request::SetBody(std::shared_ptr<Reader> body) {
  body_ = body ? std::move(body) : std::make_shared<StringReader>(std::string());
}

const Values& Request::Query() {
  if (!query_parsed_) {
    // Set first, so a refused or failing query is never parsed again.
    query_parsed_ = true;
    if (CountPairs(url.raw_query) > kMaxParams) {
      query_refused_ = true;
    } else {
      query_err_ = ParseQuery(url.raw_query, query_);
    }
  }
  return query_;
}

Error Request::QueryError() {
  Query();
  return query_refused_ ? ErrTooManyParams() : nullptr;
}

Error Request::ParseForm() {
  // Runs once; later calls return null even when the first one failed.
  if (form_parsed) return nullptr;
  form_parsed = true;
  Error err;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string ct = header.Get("Content-Type");
    // A missing Content-Type counts as octet-stream, so such a body is never read as a form.
    if (ct.empty()) ct = "application/octet-stream";
    std::string type;
    std::map<std::string, std::string> params;
    // A media type error is kept but does not stop the type check below.
    err = ParseMediaType(ct, type, params);
    if (type == "application/x-www-form-urlencoded") {
      // Too large by its length: none of it is read.
      if (content_length > static_cast<int64_t>(kMaxFormSize)) return NewError("http: POST too large");
      std::string body;
      Error e = ReadAll(Body(), body, kMaxFormSize);
      // The limit error together with a full buffer means the body went past kMaxFormSize.
      if (e && e->Error() == "http: request body too large" && body.size() == kMaxFormSize) {
        return NewError("http: POST too large");
      }
      if (e) {
        if (!err) err = e;
      } else if (CountPairs(body) + CountPairs(url.raw_query) > kMaxParams) {
        return ErrTooManyParams();
      } else if (Error qe = ParseQuery(body, post_form); qe && !err) {
        err = std::make_shared<BadRequestError>(qe->Error());  // what the client sent
      }
    }
  }
  // Checked before anything is appended, so a refused query leaves form without values.
  if (Error qe = QueryError()) return qe;
  // post_form goes in first, so form's first value for a key comes from the body.
  AppendValues(form, post_form);
  // A body or media type error takes precedence over the query's parse failure.
  if (!err) err = query_err_;
  AppendValues(form, Query());
  return err;
}

std::unique_ptr<MultipartReader> Request::GetMultipartReader(Error& err) {
  std::string v = header.Get("Content-Type");
  static const Error kNotMultipart = NewError("request Content-Type isn't multipart/form-data");
  if (v.empty()) {
    err = kNotMultipart;
    return nullptr;
  }
  std::string type;
  std::map<std::string, std::string> params;
  if (ParseMediaType(v, type, params) || type != "multipart/form-data") {
    err = kNotMultipart;
    return nullptr;
  }
  auto b = params.find("boundary");
  if (b == params.end()) {
    err = NewError("no multipart boundary param in Content-Type");
    return nullptr;
  }
  err = nullptr;
  return std::make_unique<MultipartReader>(Body(), b->second);
}

Error Request::ParseMultipartForm(int64_t max_memory) {
  Error parse_form_err;
  // ParseForm's error is held back and returned only after the multipart body was read.
  if (!form_parsed) parse_form_err = ParseForm();
  if (multipart_form) return nullptr;
  Error err;
  auto mr = GetMultipartReader(err);
  if (!mr) return err;
  auto f = std::make_unique<MultipartForm>();
  // On failure multipart_form stays null, so a later call reads the body again.
  if (Error e = mr->ReadForm(max_memory, *f, files_)) return e;
  for (const auto& [k, vs] : f->value) {
    form.map()[k].Append(vs);
    post_form.map()[k].Append(vs);
  }
  multipart_form = std::move(f);
  return parse_form_err;
}

std::string Request::FormValue(std::string_view key) {
  // Parse errors are dropped here.
  if (!form_parsed) ParseMultipartForm(kDefaultMaxMemory);
  return form.Get(key);
}

std::string Request::PostFormValue(std::string_view key) {
  if (!form_parsed) ParseMultipartForm(kDefaultMaxMemory);
  return post_form.Get(key);
}

std::shared_ptr<FileHeader> Request::FormFile(std::string_view key, Error& err) {
  if (!multipart_form) {
    // An error is reported only when no multipart form exists; otherwise the field is looked up.
    if (Error e = ParseMultipartForm(kDefaultMaxMemory); e && !multipart_form) {
      err = e;
      return nullptr;
    }
  }
  if (multipart_form) {
    auto it = multipart_form->file.find(std::string(key));
    if (it != multipart_form->file.end() && !it->second.empty()) {
      err = nullptr;
      return it->second.front();
    }
  }
  static const Error kMissing = NewError("http: no such file");
  err = kMissing;
  return nullptr;
}

bool Request::GetCookie(std::string_view name, Cookie& out) const {
  if (name.empty()) return false;
  auto all = ReadCookies(header, name);
  if (all.empty()) return false;
  // Only the first cookie with that name is returned.
  out = std::move(all.front());
  return true;
}

void Request::AddCookie(const Cookie& c) {
  std::string pair = c.name + "=" + c.value;
  std::string existing = header.Get("Cookie");
  // Appends to an existing Cookie header with "; ".
  header.Set("Cookie", existing.empty() ? pair : existing + "; " + pair);
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string name, std::string value) { path_values_[std::move(name)] = std::move(value); }

const std::any* Request::Value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace base::http
