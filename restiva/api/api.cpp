#include "restiva/api/api.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "base/http/gzip.h"
#include "base/status.h"
#include "base/http/mime.h"
#include "base/json.h"
#include "guardo/guardo.h"
#include "restiva/internal/diag.h"
#include "restiva/internal/utf8.h"
#include "restiva/trace.h"

namespace restiva::api {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using internal::Json;
using internal::ReplyPtr;

constexpr int64_t kMultipartMemory = 10485760;
// JSON bodies are read whole; the same bound as URL-encoded forms.
constexpr size_t kMaxJSONBody = 10 << 20;
// What decoding a JSON body may hold. Decoded, a value costs up to some 60 bytes whatever its
// text (an empty string in a list: 3 bytes), so the read's bound does not bound this. The bodies
// clients send are a few texts of a form (a login, a password, names, a list of ids): kilobytes.
// This leaves room for the argument bound's 10,000 members, each a text of some hundred bytes.
constexpr size_t kMaxJSONBodyDecoded = size_t{4} << 20;
// What a handler holds for each byte of a URL-encoded or JSON body it reads, until the request
// ends: the parsed values, the arguments made of them, and a reply that repeats one (a login's
// 404 names the account), its text and that rendered. Measured, a 10 MiB form of one value
// answered with it held five times its bytes while the answer waited for its client, of which
// the server charges the rendered answer itself as it waits.
constexpr uint32_t kHeldPerByte = 4;

// The recording writer of the action chain.
class Responser : public ResponseWriter {
 public:
  explicit Responser(ResponseWriter& w) : w_(w) {}

  base::http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (!wroteHeader_) {
      wroteHeader_ = true;
      statusCode_ = code;
      contentType_ = w_.Header().Get("Content-Type");
    }
    w_.WriteHeader(code);
  }
  base::Error Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    return w_.Write(data);
  }
  base::Error SendFile(int fd, int64_t offset, int64_t length) override {
    if (!wroteHeader_) WriteHeader(200);
    return w_.SendFile(fd, offset, length);
  }
  base::Error Flush() override { return w_.Flush(); }
  ResponseWriter* Unwrap() override { return &w_; }

  // What was written, as a raw reply; stands for the outcome of an action that answered itself.
  ReplyPtr Reply() const {
    return internal::FinalReply(statusCode_, true, std::string(base::StatusText(statusCode_)))->WithMimeType(contentType_);
  }

 private:
  ResponseWriter& w_;
  std::string contentType_;
  int statusCode_ = 0;
  bool wroteHeader_ = false;
};

bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Names of "{name}" and "{name...}" in the path, in order.
std::vector<std::string> PathArgNames(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '{') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < path.size() && IsWordChar(path[j])) ++j;
    size_t k = j;
    if (path.substr(k, 3) == "...") k += 3;
    if (j > i + 1 && k < path.size() && path[k] == '}') {
      out.emplace_back(path.substr(i + 1, j - i - 1));
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// Fills values from a JSON object body, decoded once; an empty body gives nothing. Members
// that are neither texts nor lists of texts are taken as written.
base::Error JSONArgs(Request& r, internal::ArgMap& values) {
  // Declared first, so that it runs once the body and its tree are freed.
  struct GiveBack {
    size_t bytes = 0;
    ~GiveBack() {
      if (bytes >= base::json::kGiveBackBytes) base::json::GiveBackFreed();
    }
  } give_back;
  // Grown as the body arrives, never reserved for the length it announces: a client that sends
  // slowly would have that room held for nothing.
  // Too large by its length: none of it is read.
  if (r.content_length > static_cast<int64_t>(kMaxJSONBody)) return base::http::ErrBodyTooLarge();
  std::string body;
  base::Error err = base::http::ReadAll(r.Body(), body, kMaxJSONBody);
  give_back.bytes = body.capacity();
  if (err) return err;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  Json doc;
  std::vector<std::string_view> raw;
  size_t held = 0;
  err = base::json::UnmarshalRawMembers(body, doc, raw, {.max_bytes = kMaxJSONBodyDecoded, .most_held = &held});
  give_back.bytes += held;
  if (err) return err;
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) {
    return base::NewError(base::json::UnmarshalTypeErrorText(base::json::KindName(doc), "map[string]interface {}"));
  }
  if (doc.size() > base::http::kMaxParams) return base::http::ErrTooManyParams();
  size_t i = 0;
  for (auto& [name, v] : doc.items()) {
    std::vector<std::string> list;
    const bool texts = v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    if (v.is_string()) {
      list.push_back(std::move(v.get_ref<std::string&>()));
    } else if (texts) {
      list.reserve(v.size());
      for (Json& e : v) list.push_back(std::move(e.get_ref<std::string&>()));
    } else {
      list.emplace_back(raw[i]);
    }
    values[internal::Key(name)] = std::move(list);
    ++i;
  }
  return nullptr;
}

void TakeForm(const base::http::Values& form, internal::ArgMap& values) {
  for (const auto& [k, vs] : form) values[internal::Key(k)] = vs;
}

// The reply language for an "Accept-Language" text. Matching is costly and clients send few
// distinct texts; the registered languages are fixed once the server runs.
std::string ReplyLanguage(const std::string& accept) {
  thread_local std::unordered_map<std::string, std::string> cache;
  if (auto it = cache.find(accept); it != cache.end()) return it->second;
  std::string tag = internal::MatchPreferredLanguage(accept);
  if (cache.size() >= 256 || accept.size() > 256) {
    if (accept.size() > 256) return tag;
    cache.clear();
  }
  cache.emplace(accept, tag);
  return tag;
}

// A printer for the tag. Printers are immutable; each worker keeps one per language rather than
// building one (a locale look-up) for every request.
internal::PrinterPtr ReplyPrinter(const std::string& tag) {
  thread_local std::unordered_map<std::string, internal::PrinterPtr> printers;
  internal::PrinterPtr& p = printers[tag];
  if (!p) p = internal::NewPrinter(tag);
  return p;
}

bool TooLarge(const base::Error& err) {
  const std::string t = err->Error();
  return t == "http: POST too large" || t == "http: request body too large" || t.starts_with("multipart: message too large");
}

// The media type of a body the arguments are read from (PUT, POST, PATCH); empty for any other
// method or a Content-Type that does not parse.
std::string ArgsMedia(const Request& r) {
  if (r.method != "PUT" && r.method != "POST" && r.method != "PATCH") return {};
  std::string media;
  std::map<std::string, std::string> params;
  if (base::http::ParseMediaType(r.header.Get("Content-Type"), media, params)) return {};
  return media;
}

// ---- gzip ----

struct GzPool {
  std::mutex mu;
  std::vector<std::unique_ptr<base::http::GzipWriter>> free;
};
GzPool& gzPool() {
  static GzPool p;
  return p;
}

}  // namespace

std::pair<ResponseWriter*, std::function<void()>> GzipWriter(ResponseWriter& w, Request& r) {
  if (r.method != "GET" || r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) return {&w, nullptr};
  std::unique_ptr<base::http::GzipWriter> gz;
  {
    GzPool& p = gzPool();
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      gz = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  if (!gz) gz = std::make_unique<base::http::GzipWriter>();
  gz->Reset(w);
  w.Header().Set("Content-Encoding", "gzip");
  base::http::GzipWriter* raw = gz.release();
  return {raw, [raw] {
            std::unique_ptr<base::http::GzipWriter> own(raw);
            if (base::Error err = own->Flush()) internal::DiagLine("restiva.api.gz.Flush(): " + err->Error());
            if (base::Error err = own->Close()) internal::DiagLine("restiva.api.gz.Close(): " + err->Error());
            GzPool& p = gzPool();
            std::lock_guard lock(p.mu);
            if (p.free.size() < 256) p.free.push_back(std::move(own));
          }};
}

API::API(std::string path) : endPoint_(std::move(path)) {
  if (!endPoint_.starts_with("/")) endPoint_.insert(0, "/");
  pathArgs_ = PathArgNames(endPoint_);
}

APIPtr New(std::string path) { return std::make_shared<API>(std::move(path)); }

APIPtr API::WithHandlers(std::vector<handler::HandlerPtr> handlers) {
  for (handler::HandlerPtr& h : handlers) {
    guardo::Assert(h != nullptr, "WithHandlers: nil handler");
    handlers_[h->Method()] = std::move(h);
  }
  return shared_from_this();
}

APIPtr API::EnableGZIP() {
  gzWriter_ = GzipWriter;
  return shared_from_this();
}

std::vector<ApiSpec> API::Spec(const internal::Printer* printer) const {
  std::vector<ApiSpec> out;
  const std::string path = internal::utf8::ToLower(endPoint_);
  for (const auto& [method, h] : handlers_) {
    if (h->Hidden()) continue;
    ApiSpec s;
    s.Tags = h->Tags();
    s.Endpoint = endPoint_;
    s.Method = h->Method();
    s.Params = h->ParamSpec(printer);
    for (ParamSpec& p : s.Params) {
      if (path.find("{" + internal::utf8::ToLower(p.Name) + "}") != std::string::npos) p.Required = true;
    }
    for (const ReplyPtr& rep : h->ReplySpec()) s.Output.push_back(ReplyDesc{rep, rep->MimeType(), rep->IsRaw()});
    std::stable_sort(s.Output.begin(), s.Output.end(),
                     [](const ReplyDesc& a, const ReplyDesc& b) { return a.Spec->Code < b.Spec->Code; });
    s.Help = h->Help(printer);
    out.push_back(std::move(s));
  }
  return out;
}

ReplyPtr API::parseArgs(Request& r, const handler::Handler& h, arg::Args& args) const {
  internal::ArgMap values;
  for (const auto& [name, vals] : r.header) {
    std::string k = internal::Key(name);
    if (k.starts_with("x-")) values[k.substr(2)] = vals;
  }
  for (const base::http::Cookie& c : r.Cookies()) values[c.name] = {c.value};

  base::Error err;
  const std::string media = ArgsMedia(r);
  if (media == "multipart/form-data") {
    if (!(err = r.ParseMultipartForm(kMultipartMemory))) TakeForm(r.form, values);
  } else if (media == "application/x-www-form-urlencoded") {
    if (!(err = r.ParseForm())) TakeForm(r.form, values);
  } else if (media == "application/json" && !rawJSON_) {
    err = JSONArgs(r, values);
  }
  if (!err) err = r.QueryError();
  if (err) {
    // The query is left out of the address: it may carry an access token.
    Json data = Json::object();
    data["func"] = "parseArgs";
    data["method"] = r.method;
    data["uri"] = r.url.Redacted();
    const int code = base::http::IsBadRequest(err) ? 400 : TooLarge(err) ? 413 : 500;
    ReplyPtr rep = internal::FinalReply(code, false, err->Error());
    rep->WithData(std::move(data));
    return rep;
  }

  for (const auto& [k, vs] : r.Query()) values[internal::Key(k)] = vs;
  for (const std::string& name : pathArgs_) values[internal::Key(name)] = {r.PathValue(name)};

  std::vector<internal::ParametricMessage> msgs = h.ValidateArgs(std::move(values), args);
  if (msgs.empty()) return nullptr;
  const internal::Printer* p = args.Localizer().get();
  ReplyPtr rep = internal::FinalReply(400, h.IsRaw(), internal::Format(p, msgs[0].Text, msgs[0].Args));
  rep->WithData(msgs.size() > 1 ? internal::Format(p, msgs[1].Text, msgs[1].Args) : std::string());
  return rep;
}

namespace {

// The handler the stage before the body admitted, kept on the request for ServeHTTP.
struct Admitted {
  const API* api;
  const handler::Handler* h;
};
const std::string& AdmittedKey() {
  static const std::string key = "restiva.api.admitted";
  return key;
}

}  // namespace

base::http::BodyPlan API::Prepare(ResponseWriter& w, Request& r) {
  // A policy may answer a preflight while the handler still runs after it, which only ServeHTTP
  // can do: the whole pipeline runs there, once the body is read ahead as any other's.
  if (r.method != "OPTIONS") {
    const handler::Handler* h = Admit(w, r);
    if (!h) return {.answered = true};
    r.SetValue(AdmittedKey(), Admitted{this, h});
  }
  // No more is read ahead than the parser takes: of a URL-encoded form or a JSON body, one byte
  // past its bound, which tells it that the body is too large; a multipart body whole, as its
  // parser reads it (its files go to disk). One declared past the bound by more than the server
  // drops is read not at all: its parser refuses it by its length, and the connection ends after
  // the answer all the same.
  const std::string media = ArgsMedia(r);
  size_t bound = 0;
  if (media == "application/x-www-form-urlencoded") bound = base::http::kMaxFormSize;
  else if (media == "application/json") bound = kMaxJSONBody;
  else if (media == "multipart/form-data") return {.pre_read = base::http::BodyPlan::kWhole};
  else return {};
  if (r.content_length > static_cast<int64_t>(bound + 1) + base::http::kMaxDiscard) return {.pre_read = 0};
  return {.pre_read = bound + 1, .prefix = true, .held_per_byte = kHeldPerByte};
}

const handler::Handler* API::Admit(ResponseWriter& w, Request& r) {
  std::call_once(init_, [this] {
    if (!corsProc_) corsProc_ = cors::GlobalPolicy();
  });
  if (corsProc_) corsProc_(w, r);

  const handler::Handler* h = nullptr;
  if (auto it = handlers_.find(r.method); it != handlers_.end()) h = it->second.get();
  if (!h && r.method == "HEAD" && !handlers_.empty()) {
    // Only the methods this client may use are named; a client no handler admits is refused
    // as any other request of it would be.
    std::string allow;
    bool admitted = false;
    for (const auto& [method, hd] : handlers_) {
      if (!hd->IsRemoteAllowed(r)) continue;
      admitted = true;
      if (method == "*") continue;
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    if (!admitted) {
      internal::DiagLine("restiva.IsRemoteAllowed: bloked access from " + r.remote_addr);
      base::http::HttpError(w, "Not Found", 404);
      return nullptr;
    }
    w.Header().Set("Date", base::http::HttpDate());
    w.Header().Set("Allow", allow);
    w.WriteHeader(200);
    return nullptr;
  }
  if (!h) {
    if (auto it = handlers_.find("*"); it != handlers_.end()) h = it->second.get();
  }
  if (!h) {
    if (r.method != "OPTIONS") base::http::HttpError(w, "Method Not Allowed", 405);
    return nullptr;
  }
  if (!h->IsRemoteAllowed(r)) {
    internal::DiagLine("restiva.IsRemoteAllowed: bloked access from " + r.remote_addr);
    base::http::HttpError(w, "Not Found", 404);
    return nullptr;
  }
  if (h->IsRateLimited()) {
    internal::DiagLine("restiva.IsRateLimited: too many requests from " + r.remote_addr);
    base::http::HttpError(w, "Too Many Requests", 429);
    return nullptr;
  }
  return h;
}

void API::ServeHTTP(ResponseWriter& w, Request& r) {
  const handler::Handler* h = nullptr;
  if (auto* a = r.ValueAs<Admitted>(AdmittedKey()); a && a->api == this) {
    h = a->h;
    r.SetValue(AdmittedKey(), {});  // once: a handler may pass the request on to this endpoint again
  } else if (!(h = Admit(w, r))) {
    return;
  }
  Serve(w, r, *h);
}

void API::Serve(ResponseWriter& w, Request& r, const handler::Handler& h) {
  TraceContext* trace = ApiOnEnter(r, endPoint_);

  const std::string lang = ReplyLanguage(r.header.Get("Accept-Language"));
  const internal::PrinterPtr printer = ReplyPrinter(lang);
  w.Header().Set("Content-Language", lang);

  ResponseWriter* out = &w;
  std::function<void()> closeGz;
  if (gzWriter_) std::tie(out, closeGz) = gzWriter_(w, r);

  Responser rec(*out);
  arg::ArgsPtr args = arg::Acquire();
  args->WithLocalizer(printer);

  ReplyPtr outcome;
  std::exception_ptr failure, aborted;
  try {
    arg::Args* cur = args.get();
    bool stopped = false;
    for (const Action& g : GlobalActions()) {
      Result res = g(*cur, rec, r);
      if (res.kind() == Result::Kind::Next) {
        cur = res.args();
        continue;
      }
      stopped = true;
      if (res.kind() == Result::Kind::Reply) {
        outcome = h.Answer(*out, res.reply(), printer, true);
      } else if (res.kind() == Result::Kind::Error) {
        outcome = handler::Handler::AnswerError(*out, res.error(), printer);
      } else if (res.kind() == Result::Kind::Other) {
        guardo::Raise(base::Sprintf("invalid global action reply '%T'", {res.other()}));
      }
      break;
    }
    if (!stopped) {
      if (ReplyPtr refused = parseArgs(r, h, *cur)) {
        outcome = refused;
        outcome->WithLocalizer(printer);
        outcome->Emit(*out);
      } else {
        if (trace) trace->Args = cur;
        outcome = h.Exec(*cur, rec, r);
      }
    }
  } catch (const base::http::AbortHandler&) {
    // The answer has begun and cannot be completed: the server cuts the connection.
    aborted = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }

  try {
    if (failure) {
      if (ReplyPtr carried = internal::AsReply(internal::ErrorOf(failure))) {
        outcome = h.Answer(*out, carried, printer, true);
      } else {
        outcome = h.HandlePanic(*out, failure);
      }
    } else if (!outcome) {
      outcome = rec.Reply();
    }
  } catch (...) {
    outcome = internal::HandlePanic(*out, std::current_exception());
  }

  try {
    ApiOnExit(r, outcome);
  } catch (...) {
    internal::Failure f = internal::TakeFailure(std::current_exception());
    internal::LogPanic(base::Sprintf("%v", {base::Value(f.err)}), f.frames);
  }

  args.reset();
  if (closeGz) closeGz();
  if (aborted) std::rethrow_exception(aborted);
}

}  // namespace restiva::api
