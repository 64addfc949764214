#pragma once
// An endpoint: one path with a handler per HTTP method ("*" for any), served through the
// framework's request pipeline.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"
#include "restiva/cors/cors.h"
#include "restiva/handler/handler.h"
#include "restiva/netrange.h"
#include "restiva/registry.h"

namespace restiva::api {

class API;
using APIPtr = std::shared_ptr<API>;

// Wraps the response writer; the closing function completes the stream when the request ends.
using GzipFunc = std::function<std::pair<base::http::ResponseWriter*, std::function<void()>>(
    base::http::ResponseWriter&, base::http::Request&)>;

class API : public restiva::API, public std::enable_shared_from_this<API> {
 public:
  explicit API(std::string path);

  // Files each handler under its method; a later one replaces an earlier one.
  APIPtr WithHandlers(std::vector<handler::HandlerPtr> handlers);
  template <class... H>
  APIPtr WithHandlers(H... handlers) {
    return WithHandlers(std::vector<handler::HandlerPtr>{handler::HandlerPtr(std::move(handlers))...});
  }
  // Compresses the replies of GET requests that accept gzip.
  APIPtr EnableGZIP();

  const std::string& Endpoint() const override { return endPoint_; }
  std::vector<ApiSpec> Spec(const internal::Printer* printer) const override;
  // The framework's refusals (the CORS policy first, then the method, the access control and
  // the rate limit) come before any of the body is waited for; a body the arguments are parsed
  // from is then read ahead as far as its parser reads it, holding no thread while it comes.
  base::http::BodyPlan Prepare(base::http::ResponseWriter& w, base::http::Request& r) override;
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

  const std::vector<std::string>& PathArgs() const { return pathArgs_; }

 private:
  // The pipeline to the rate limit: the handler that serves the request, or null once this has
  // answered it (or an OPTIONS request without a handler is left to the policy's answer).
  const handler::Handler* Admit(base::http::ResponseWriter& w, base::http::Request& r);
  internal::ReplyPtr parseArgs(base::http::Request& r, const handler::Handler& h, arg::Args& args) const;
  // The pipeline from the reply language on; the trace record is open.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, const handler::Handler& h);

  cors::Handler corsProc_;
  GzipFunc gzWriter_;
  std::map<std::string, handler::HandlerPtr, std::less<>> handlers_;
  std::string endPoint_;
  std::vector<std::string> pathArgs_;
  std::once_flag init_;
  bool rawJSON_ = false;
};

// An endpoint at the path ("/" put in front when missing); its path arguments are the names
// written in braces, "{name}" or "{name...}".
APIPtr New(std::string path);

// The API manifest endpoint at the path, served to clients inside the range (null: any client).
APIPtr ListAPIs(std::string path, NetRangePtr range = nullptr);

// The gzip function of EnableGZIP.
std::pair<base::http::ResponseWriter*, std::function<void()>> GzipWriter(base::http::ResponseWriter& w,
                                                                          base::http::Request& r);

}  // namespace restiva::api
