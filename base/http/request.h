#pragma once
// A received request as the server hands it to handlers, or one built by a test.
#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/context.h"
#include "base/http/cookie.h"
#include "base/http/header.h"
#include "base/http/io.h"
#include "base/http/multipart.h"
#include "base/http/url.h"

namespace base::http {

// Memory kept for files by FormValue and friends when they have to parse a multipart body.
inline constexpr int64_t kDefaultMaxMemory = 32 << 20;

// A URL-encoded form body of more than this many bytes is refused by ParseForm.
inline constexpr size_t kMaxFormSize = 10 << 20;

// A query, a form body, or both together, may hold at most this many parameters; more are not
// parsed (each costs far more memory than its bytes) and give ErrTooManyParams.
inline constexpr size_t kMaxParams = 10000;
const Error& ErrTooManyParams();

class Request {
 public:
  Request();
  // A request for tests and clients: method and target ("/p?q" or "http://h/p?q").
  Request(std::string method, std::string_view target, std::string body = {});

  std::string method;
  URL url;
  std::string request_uri;  // the target as sent: "/a/b?x=1"
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;         // from the Host header or the target
  std::string remote_addr;  // "ip:port" of the peer
  int64_t content_length = 0;  // -1: unknown (chunked)
  bool close = false;          // the client asked to close the connection after this request

  // The body; never null (an empty reader when there is none).
  Reader& Body() { return *body_; }
  std::shared_ptr<Reader> BodyPtr() const { return body_; }
  void SetBody(std::shared_ptr<Reader> body);

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }

  // The parsed URL query (parsed once, failures ignored as the platform's Query does). A query
  // of more than kMaxParams parameters is left empty, and QueryError tells so.
  const Values& Query();
  // ErrTooManyParams when Query() refused the query, else null.
  Error QueryError();

  // Fills form (query and, for POST, PUT and PATCH with a urlencoded body, the body's values,
  // body values first) and post_form; form shares the value lists of post_form and Query().
  // Bodies above kMaxFormSize are refused ("http: POST too large"), more than kMaxParams parameters
  // with ErrTooManyParams.
  Error ParseForm();
  // ParseForm, then reads a multipart/form-data body into multipart_form (files over max_memory
  // go to one file without a name, of FormFiles, closed with the form).
  Error ParseMultipartForm(int64_t max_memory);
  // Where ParseMultipartForm puts files beyond its memory (the server sets its spool); null: the
  // system's temporary folder.
  void SetFormFiles(std::shared_ptr<FormFiles> files) { files_ = std::move(files); }
  // A streaming reader of a multipart body (instead of ParseMultipartForm).
  std::unique_ptr<MultipartReader> GetMultipartReader(Error& err);

  // First value of the key from form (parsing it, multipart included, when needed).
  std::string FormValue(std::string_view key);
  std::string PostFormValue(std::string_view key);
  // The first file of a multipart form field; null with "http: no such file" when missing.
  std::shared_ptr<FileHeader> FormFile(std::string_view key, Error& err);

  Values form;
  Values post_form;
  bool form_parsed = false;
  std::unique_ptr<MultipartForm> multipart_form;

  std::vector<Cookie> Cookies() const { return ReadCookies(header); }
  // The cookie of that name; false when absent ("http: named cookie not present").
  bool GetCookie(std::string_view name, Cookie& out) const;
  void AddCookie(const Cookie& c);

  // Values that a router matched for wildcards of its pattern.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Cancelled once the caller has gone (see Context); never null.
  Context& Ctx() const { return *ctx_; }
  const std::shared_ptr<Context>& CtxPtr() const { return ctx_; }
  void SetContext(std::shared_ptr<Context> ctx) { ctx_ = std::move(ctx); }

  // Per-request values handed between layers (trace records, contexts).
  void SetValue(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Value(const std::string& key) const;
  // Ends every value (the server, once the handler has returned).
  void ClearValues() { values_.clear(); }
  template <class T>
  T* ValueAs(const std::string& key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::shared_ptr<Reader> body_;
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>();
  std::shared_ptr<FormFiles> files_;
  bool query_parsed_ = false;
  Values query_;
  Error query_err_;       // the first parse failure of the query
  bool query_refused_ = false;  // more than kMaxParams parameters
  std::map<std::string, std::string, std::less<>> path_values_;
  std::map<std::string, std::any> values_;
};

}  // namespace base::http
