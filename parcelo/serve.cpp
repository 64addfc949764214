// The request side: settings, cross-origin headers, arguments, hooks, slots and replies.
#include "base/format.h"
#include "base/http/mime.h"
#include "base/http/multipart.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "parcelo/parcelo.h"
#include "parcelo/ratectl.h"
#include "parcelo/store.h"

#include <unistd.h>

#include <algorithm>
#include <any>
#include <climits>
#include <cstdio>
#include <map>
#include <vector>

namespace parcelo {

namespace http = base::http;
using Json = nlohmann::ordered_json;

namespace {

class ReplyError : public base::ErrorValue {
 public:
  explicit ReplyError(Reply r) : r_(std::move(r)) {}
  std::string Error() const override { return r_.Error(); }
  std::string TypeName() const override { return "*parcelo.Reply"; }
  const Reply& reply() const { return r_; }

 private:
  Reply r_;
};

[[noreturn]] void refuse(int code, std::string mesg, std::optional<Json> data = std::nullopt) {
  Reply r;
  r.Code = code;
  r.Mesg = std::move(mesg);
  r.Data = std::move(data);
  guardo::Raise(r.AsError());
}

// The request body, cut off after `n` bytes.
class LimitedBody : public http::Reader {
 public:
  LimitedBody(std::shared_ptr<http::Reader> body, uint64_t n) : body_(std::move(body)), left_(n) {}

  http::ReadResult Read(std::span<char> buf) override {
    if (left_ == 0) {
      char one;
      http::ReadResult rr = body_->Read(std::span<char>(&one, 1));
      if (rr.err) return {0, rr.err};
      exceeded_ = true;
      return {0, ErrReadLimit()};
    }
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    http::ReadResult rr = body_->Read(buf);
    left_ -= rr.n;
    return rr;
  }

  bool exceeded() const { return exceeded_; }

 private:
  std::shared_ptr<http::Reader> body_;
  uint64_t left_;
  bool exceeded_ = false;
};

// A chunk read from a stream: the request body or an uploaded file part, opened on first read.
class StreamSource : public Source {
 public:
  explicit StreamSource(std::shared_ptr<http::Reader> r) : r_(std::move(r)) {}
  explicit StreamSource(std::shared_ptr<http::FileHeader> part) : part_(std::move(part)) {}

  std::size_t Read(char* buf, std::size_t n) override {
    if (pending_) guardo::Raise(pending_);
    if (eof_) return 0;
    if (!r_) {
      base::Error err;
      std::unique_ptr<http::Reader> f = part_->Open(err);
      if (!f) guardo::Raise(err ? err : base::NewError("open " + part_->filename + ": failed"));
      r_ = std::move(f);
    }
    for (;;) {
      http::ReadResult rr = r_->Read(std::span<char>(buf, n));
      if (rr.err) {
        if (http::IsEOF(rr.err)) {
          eof_ = true;
          return rr.n;
        }
        if (rr.n == 0) guardo::Raise(rr.err);
        pending_ = rr.err;
      }
      if (rr.n > 0) return rr.n;
    }
  }

 private:
  std::shared_ptr<http::FileHeader> part_;
  std::shared_ptr<http::Reader> r_;
  base::Error pending_;
  bool eof_ = false;
};

using Args = std::map<std::string, std::vector<std::string>>;

std::string first(const Args& a, const std::string& key) {
  auto it = a.find(key);
  return it == a.end() || it->second.empty() ? std::string() : it->second.front();
}

void takeAll(Args& a, const std::map<std::string, http::ValueList>& from) {
  for (const auto& [k, v] : from) a[k] = v.get();
}

int64_t integer(const Args& a, const std::string& key, int64_t dflt) {
  auto it = a.find(key);
  if (it == a.end()) return dflt;
  std::string val = it->second.empty() ? std::string() : it->second.front();
  auto [v, err] = base::Atoi(val);
  if (err) refuse(400, "not a valid integer", Json{{"key", key}, {"val", val}, {"err", err->Error()}});
  return v;
}

// "." and ".." and anything holding a separator or a NUL would leave the folder it names.
bool plainName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// The longest file name the queue and store folders take.
int64_t nameMax(const Config& cfg) {
  int64_t most = NAME_MAX;
  for (const std::string* dir : {&cfg.Queue, &cfg.Store}) {
    long n = ::pathconf(dir->c_str(), _PC_NAME_MAX);
    if (n > 0) most = std::min<int64_t>(most, n);
  }
  return most;
}

// The host part of "host:port"; empty when there is no port.
std::string clientHost(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return {};
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return {};
  return std::string(addr.substr(0, colon));
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The cookies, the first source of every request's arguments, and the body's media type.
std::string mediaType(http::Request& r, Args& a) {
  for (const http::Cookie& c : r.Cookies()) a[c.name].push_back(c.value);
  std::string media;
  std::map<std::string, std::string> params;
  if (base::Error err = http::ParseMediaType(r.header.Get("Content-Type"), media, params)) refuse(400, err->Error());
  return media;
}

constexpr std::string_view kOctetStream = "application/octet-stream";

// Reads the upload arguments after the cookies in `a`; refusals are raised as replies. An
// octet-stream chunk's come from the query alone, and its chunk, the body, is left to the caller.
void readArgs(const Config& cfg, http::Request& r, const std::string& media, Args a, Upload& up,
              const LimitedBody* limited) {
  auto parseFailed = [&](const base::Error& err) {
    if ((limited && limited->exceeded()) || bodyTooLarge(err)) refuse(413, ErrReadLimit()->Error());
    guardo::Raise(err);
  };
  if (media == "multipart/form-data") {
    if (base::Error err = r.ParseMultipartForm(8192)) parseFailed(err);
    if (r.multipart_form) takeAll(a, r.multipart_form->value);
    takeAll(a, r.Query().map());
    std::vector<std::shared_ptr<http::FileHeader>> parts;
    if (r.multipart_form) {
      auto it = r.multipart_form->file.find("file");
      if (it != r.multipart_form->file.end()) parts = it->second;
    }
    if (parts.size() > 1) refuse(400, "invalid multipart form (file header count not 1)");
    if (parts.empty()) refuse(400, "invalid multipart form (no matching file component)");
    up.name = first(a, "name");
    if (up.name.empty()) up.name = parts[0]->filename;
    up.file = std::make_unique<StreamSource>(parts[0]);
  } else if (media == kOctetStream) {
    takeAll(a, r.Query().map());
    up.name = first(a, "name");
    if (up.name.empty()) refuse(400, "missing 'name'");
  } else {
    if (base::Error err = r.ParseForm()) parseFailed(err);
    takeAll(a, r.post_form.map());
    takeAll(a, r.Query().map());
    up.name = first(a, "name");
    if (up.name.empty()) refuse(400, "missing 'name'");
    if (auto it = a.find("file"); it != a.end()) up.file = std::make_unique<TextSource>(first(a, "file"));
  }

  up.cnt = integer(a, "cnt", 1);
  if (up.cnt < 1) refuse(400, base::Sprintf("'cnt' must be positive, given '%d'", {up.cnt}));
  up.idx = integer(a, "idx", 1);
  if (up.idx < 1) refuse(400, base::Sprintf("'idx' must be positive, given '%d'", {up.idx}));
  up.size = integer(a, "size", 0);
  if (up.size < 0) refuse(400, base::Sprintf("'size' must not be negative, given '%d'", {up.size}));
  // A file of more chunks than it may have bytes, or a chunk outside the file, would only
  // make the server walk or fill the queue for nothing.
  const int64_t most = std::max<int64_t>(cfg.Limit, 1);
  if (up.cnt > most) refuse(400, base::Sprintf("'cnt' must not exceed %d, given '%d'", {most, up.cnt}));
  if (up.idx > up.cnt) refuse(400, base::Sprintf("'idx' must not exceed 'cnt', given '%d'", {up.idx}));

  up.md5 = lower(first(a, "md5"));
  if (up.md5.empty() && cfg.Check) refuse(400, "missing 'md5'");
  if (!plainName(up.name)) refuse(400, "'name' must be a plain file name");
  if (up.name.starts_with(kMergePrefix)) {
    refuse(400, base::Sprintf("'name' must not begin with '%s'", {std::string(kMergePrefix)}));
  }
  // The longest name made of it: a chunk being written, "<name>.chunk_<idx>_of_<cnt>.tmp<n>".
  const int64_t extra = static_cast<int64_t>(chunkName("", up.cnt, up.cnt).size() + kChunkTempInfix.size() + kTempNumberDigits);
  const int64_t longest = nameMax(cfg) - extra;
  if (static_cast<int64_t>(up.name.size()) > longest) {
    refuse(400, base::Sprintf("'name' must not be longer than %d bytes, given %d", {longest, up.name.size()}));
  }
}

// A rate-control slot of a token, given back once its chunk is received, or at the latest when
// the request that took it ends.
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  bool take(RateControl* rc, const std::string& token) {
    if (!rc->add(token)) return false;
    rc_ = rc;
    token_ = token;
    return true;
  }
  void release() {
    if (rc_) rc_->del(token_);
    rc_ = nullptr;
  }

 private:
  RateControl* rc_ = nullptr;
  std::string token_;
};

// Runs one stage of a request: false when it refused. A refusal or fault it raises becomes the
// reply, reported through the trap as before.
template <class Stage>
bool passes(Stage&& stage, Reply& reply) {
  bool on = false;
  guardo::Catch([&] { on = stage(); },
                [&](guardo::Error err) -> guardo::Error {
                  if (!err) return err;
                  if (auto* re = dynamic_cast<const ReplyError*>(err.get())) {
                    reply = re->reply();
                  } else {
                    // The text only: the stack goes to the report, never to the client.
                    reply = Reply{std::string(), err->Error(), 500};
                  }
                  return err;
                });
  return on;
}

void crossOrigin(http::Header& h) {
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "DELETE, POST, GET, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With");
}

// The request value under which the head stage leaves what it found for the rest.
const std::string kHeadKey = "parcelo.head";

Reply replyOf(int code, std::string text) {
  Reply r;
  r.Code = code;
  switch (code) {
    case 100:
      r.Mesg = "awaiting next chunk";
      r.Data = std::move(text);
      break;
    case 200:
      r.Mesg = "file uploaded successfully";
      r.Data = "";
      break;
    case 500:
      r.Mesg = "internal server error";
      r.Data = std::move(text);
      break;
    default:
      r.Mesg = std::move(text);
  }
  return r;
}

}  // namespace

void Reply::Emit(http::ResponseWriter& w) const {
  std::string body;
  Json j = Json::object();
  if (Data) j["data"] = *Data;
  j["mesg"] = Mesg;
  j["code"] = Code;
  try {
    body = base::json::Marshal(j, {.trailing_newline = true});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parcelo:reply.Emit: %s\n", e.what());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (base::Error err = w.Write(body)) std::fprintf(stderr, "parcelo:reply.Emit: %s\n", err->Error().c_str());
}

base::Error Reply::AsError() const { return std::make_shared<ReplyError>(*this); }

// What the head stage found, kept with the request until it ends.
struct Handler::Head {
  std::string token;
  std::string media;
  Args cookies;
  Upload up;             // for an octet-stream chunk, every argument but the chunk itself
  bool settled = false;  // arguments, hook, token and slot are done
  bool answered = false;  // the head stage answered: nothing is left to do
  Slot slot;
};

uint64_t BodyBound(const Config& cfg) {
  // The allowance of the limited body reader; unsigned, where even the largest size cannot overflow.
  constexpr uint64_t kRoom = 2048;
  return static_cast<uint64_t>(std::max<int64_t>(cfg.Chunk > 0 ? cfg.Chunk : cfg.Limit, 0)) + kRoom;
}

void Handler::answer(http::ResponseWriter& w, const Reply& reply, const std::string& token, const std::string& name) {
  if (done_ && reply.Code != 100 && reply.Code != 404) {
    std::optional<Reply> out = done_(cfg_->Iso ? token + "/" + name : name, reply, w);
    if (out) out->Emit(w);
    return;
  }
  reply.Emit(w);
}

BodyPlan Handler::Prepare(http::ResponseWriter& w, http::Request& r) {
  const Config& cfg = *cfg_;
  auto head = std::make_shared<Head>();
  r.SetValue(kHeadKey, head);
  head->answered = true;
  if (r.Query().Has("spec")) {
    Json spec{{"check", cfg.Check}, {"chunk", cfg.Chunk}, {"conns", cfg.Conns}, {"limit", cfg.Limit},
              {"verify", cfg.Verify}};
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (base::Error err = w.Write(base::json::Marshal(spec, {.trailing_newline = true}))) {
      std::fprintf(stderr, "parcelo:spec.Encode: %s\n", err->Error().c_str());
    }
    return {.answered = true};
  }
  if (cfg.CORS) {
    crossOrigin(w.Header());
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return {.answered = true};
    }
  }
  head->token = r.Query().Get("t");

  // The hook refuses with 403 unreported, as a reply of its own.
  Reply reply;
  auto hook = [&] {
    if (!auth_) return true;
    base::Error err = auth_(head->token, r);
    if (!err) return true;
    reply.Code = 403;
    reply.Mesg = err->Error();
    return false;
  };
  bool on = passes(
      [&] {
        head->media = mediaType(r, head->cookies);
        // A form's arguments are in its body: the hook, which needs none of them, comes first.
        if (head->media != kOctetStream) return hook();
        readArgs(cfg, r, head->media, head->cookies, head->up, nullptr);
        if (!hook()) return false;
        settle(*head, r);
        return true;
      },
      reply);
  if (!on) {
    answer(w, reply, head->token, head->up.name);
    return {.answered = true};
  }
  head->answered = false;
  // A chunk, alone or in its multipart form, goes to disk as it arrives, never to memory whole;
  // saving copies it to the chunk's own file once the checks pass.
  return {.pre_read = BodyBound(cfg), .to_file = head->media == kOctetStream || head->media == "multipart/form-data"};
}

void Handler::settle(Head& head, const http::Request& r) {
  const Config& cfg = *cfg_;
  if (head.token.empty()) head.token = md5Hex(clientHost(r.remote_addr) + ":" + head.up.name);
  if (!plainName(head.token)) refuse(400, "the upload token must be a plain file name");
  if (const int64_t most = nameMax(cfg); static_cast<int64_t>(head.token.size()) > most) {
    refuse(400, base::Sprintf("the upload token must not be longer than %d bytes, given %d", {most, head.token.size()}));
  }
  head.up.token = head.token;
  if (cfg.Conns > 0 && cfg.rc && !head.slot.take(cfg.rc.get(), head.token)) refuse(429, "rate control: too many requests");
  head.settled = true;
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const Config& cfg = *cfg_;
  std::shared_ptr<Head> head;
  if (const std::any* v = r.Value(kHeadKey)) head = std::any_cast<std::shared_ptr<Head>>(*v);
  if (!head) {
    if (Prepare(w, r).answered) return;
    head = std::any_cast<std::shared_ptr<Head>>(*r.Value(kHeadKey));
  }
  if (head->answered) return;
  // Again, for a writer other than the head stage's.
  if (cfg.CORS) crossOrigin(w.Header());
  std::shared_ptr<LimitedBody> limited;
  if (cfg.Chunk > 0) {
    limited = std::make_shared<LimitedBody>(r.BodyPtr(), BodyBound(cfg));
    r.SetBody(limited);
  }

  Reply reply;
  Upload& up = head->up;
  passes(
      [&] {
        if (head->settled) {
          up.file = std::make_unique<StreamSource>(r.BodyPtr());
        } else {
          readArgs(cfg, r, head->media, head->cookies, up, limited.get());
          settle(*head, r);
        }
        auto [code, text] = recv(up);
        reply = replyOf(code, std::move(text));
        return true;
      },
      reply);
  // Before the reply: a client that sends its next chunk once it has the reply finds it free.
  head->slot.release();
  up.file.reset();  // holds the body, which is the connection's
  answer(w, reply, head->token, up.name);
}

}  // namespace parcelo
