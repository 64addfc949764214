/*
 * Builds and writes Reply values. A JSON reply becomes an envelope whose members are "code", an
 * optional "data", an optional "mesg" and the process-wide fixed fields, merged in ascending name
 * order. A raw reply writes its bytes or stream as the body, with its code as the HTTP status and
 * the message in a header. The fixed fields sit in a snapshot that is replaced whole on each
 * change, so each envelope is built from one map. UnmarshalJSON reads a peer's envelope back and
 * keeps its message as a final text.
 */
#include "restiva/internal/reply.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <exception>

#include "base/b64.h"
#include "base/json.h"
#include "base/snapshot.h"
#include "base/status.h"
#include "base/utf8.h"
#include "guardo/guardo.h"
#include "restiva/internal/diag.h"

namespace restiva::internal {
namespace {

using FieldMap = std::map<std::string, Json>;

// Starts as an empty map. FixedReplyFields stores a new map instead of editing the loaded one, so
// a map held by BuildEnvelope does not change under it.
base::Snapshot<const FieldMap>& FixedFields() {
  static base::Snapshot<const FieldMap> fields{std::make_shared<const FieldMap>()};
  return fields;
}

constexpr std::string_view kRawDataFailure = "data for raw Reply must be string, []byte or io.Reader";

// Names the fixed fields cannot override; BuildEnvelope skips fixed entries with these names.
bool Reserved(const std::string& name) { return name == "code" || name == "data" || name == "mesg"; }

// The JSON value standing for a payload; raw bytes show as Base64, a stream as an empty object.
Json PayloadJson(const Reply::Payload& p) {
  if (const Json* j = std::get_if<Json>(&p)) return base::json::Copy(*j);
  if (const Bytes* b = std::get_if<Bytes>(&p)) return base::b64::StdEncode(b->data);
  return Json::object();
}

// The envelope object around `data`, members in ascending name order (the object keeps
// insertion order). The data is moved in, so the caller must take it back.
Json BuildEnvelope(int64_t code, Json data, bool has_data, const std::string& mesg) {
  const auto fixed = FixedFields().load();
  Json env = Json::object();
  // Keys are const in the object's storage, so growing it would copy the data member whole.
  env.get_ptr<Json::object_t*>()->reserve(fixed->size() + 3);
  auto it = fixed->begin();
  // Adds the fixed fields that sort before `name` and advances the shared iterator, so each fixed
  // field is added once and in name order. With fixed fields environ, service and version plus
  // both data and mesg, the result is code, data, environ, mesg, service, version.
  auto fixed_until = [&](std::string_view name) {
    for (; it != fixed->end() && it->first < name; ++it) {
      if (!Reserved(it->first)) env[it->first] = it->second;
    }
  };
  fixed_until("code");
  env["code"] = code;
  // "data" is written whenever a payload is set, even a JSON null; only an absent payload leaves
  // it out.
  if (has_data) {
    fixed_until("data");
    env["data"] = std::move(data);
  }
  // An empty message leaves "mesg" out altogether.
  if (!mesg.empty()) {
    fixed_until("mesg");
    env["mesg"] = mesg;
  }
  // Adds the fixed fields that sort after the last reserved member written.
  for (; it != fixed->end(); ++it) {
    if (!Reserved(it->first)) env[it->first] = it->second;
  }
  return env;
}

// Writes the envelope of a reply's payload, lending a JSON payload to the envelope for the
// duration of the write instead of copying it.
void WriteEnvelope(std::string& out, int64_t code, Reply::Payload& data, const std::string& mesg,
                   const base::json::WriteOptions& opts) {
  // The JSON payload is moved into the envelope and moved back on both exit paths. The reply
  // therefore keeps its data after a write, even when the encoder throws, for example on NaN.
  if (Json* j = std::get_if<Json>(&data)) {
    Json env = BuildEnvelope(code, std::move(*j), true, mesg);
    Json& lent = env["data"];
    try {
      base::json::Write(out, env, opts);
    } catch (...) {
      *j = std::move(lent);
      throw;
    }
    *j = std::move(lent);
    return;
  }
  // Bytes become a Base64 text and a stream an empty object; an absent payload adds no "data".
  const bool has = !std::holds_alternative<std::monostate>(data);
  base::json::Write(out, BuildEnvelope(code, has ? PayloadJson(data) : Json(), has, mesg), opts);
}

}  // namespace

// Replaces CR and LF with spaces so a message cannot end one header line and start another.
static std::string HeaderSafe(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

ReplyPtr Reply::Make(int64_t code, bool raw) {
  auto r = std::make_shared<Reply>();
  r->Code = code;
  r->Raw = raw;
  return r;
}

// The text is the argument of "%s", so percent signs in it print literally instead of acting as
// verbs.
ReplyPtr FinalReply(int64_t code, bool raw, std::string text) {
  ReplyPtr r = Reply::Make(code, raw);
  r->WithHelp("%s", {base::Value(std::move(text))});
  return r;
}

ReplyPtr Reply::WithHelp(std::string format, base::Values args) {
  mesg_ = std::move(format);
  marg_ = std::move(args);
  return shared_from_this();
}

ReplyPtr Reply::WithData(Json v) {
  // A raw reply accepts only a JSON string here and stores it as Bytes; any other value raises a
  // panic with kRawDataFailure.
  if (Raw) {
    if (!v.is_string()) guardo::Raise(std::string(kRawDataFailure));
    Data = Bytes{v.get<std::string>()};
  } else {
    Data = std::move(v);
  }
  return shared_from_this();
}

ReplyPtr Reply::WithData(Bytes b) {
  Data = std::move(b);
  return shared_from_this();
}

ReplyPtr Reply::WithData(ReaderPtr r) {
  Data = std::move(r);
  return shared_from_this();
}

ReplyPtr Reply::WithMimeType(std::string m) {
  mime_ = std::move(m);
  return shared_from_this();
}

ReplyPtr Reply::WithLocalizer(PrinterPtr p) {
  fmt_ = std::move(p);
  return shared_from_this();
}

std::string Reply::MimeType() const { return Raw ? mime_ : "application/json"; }

std::string Reply::Mesg() const { return Format(fmt_.get(), mesg_, marg_); }

// The standard status text is used only when the message is empty and the code fits an int. Code
// 299 gives "HTTP/299 ", keeping the trailing space.
std::string Reply::Error() const {
  std::string m = Mesg();
  if (m.empty() && Code >= INT_MIN && Code <= INT_MAX) m = base::StatusText(static_cast<int>(Code));
  return "HTTP/" + std::to_string(Code) + " " + m;
}

Json MapReply(int64_t code, const Reply::Payload& data, const std::string& mesg) {
  const bool has = !std::holds_alternative<std::monostate>(data);
  return BuildEnvelope(code, has ? PayloadJson(data) : Json(), has, mesg);
}

// A raw reply is serialised by hand and without its data, which may be a stream. Its members are
// already in name order: code, mesg, mime, raw.
std::string Reply::MarshalJSON() const {
  std::string out;
  if (Raw) {
    const std::string m = Mesg();
    out = "{\"code\":" + std::to_string(Code);
    if (!m.empty()) {
      out += ",\"mesg\":";
      base::json::AppendString(out, m);
    }
    if (!mime_.empty()) {
      out += ",\"mime\":";
      base::json::AppendString(out, mime_);
    }
    out += ",\"raw\":true}";
    return out;
  }
  // MapReply copies the payload, so this const method leaves Data untouched.
  base::json::Write(out, MapReply(Code, Data, Mesg()));
  return out;
}

std::string Reply::String() const {
  try {
    return MarshalJSON();
  } catch (const std::exception& e) {
    return e.what();
  }
}

void Reply::Emit(base::http::ResponseWriter& w) {
  if (Raw) {
    EmitRaw(w);
  } else {
    EmitJSON(w);
  }
}

void Reply::EmitJSON(base::http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // One buffer per thread: large bodies would otherwise cost fresh pages on every reply.
  thread_local std::string body;
  body.clear();
  // The buffer is reused across replies, but its memory is released once a reply has grown it
  // beyond 4 MiB (4u << 20 bytes).
  if (body.capacity() > (4u << 20)) body.shrink_to_fit();
  try {
    // On an encoder failure nothing from this reply is written, and the failure goes only to
    // standard error.
    WriteEnvelope(body, Code, Data, Mesg(), {.indent = true, .trailing_newline = true});
  } catch (const std::exception& e) {
    DiagLine(std::string("restiva.Reply.Emit: ") + e.what());
    return;
  }
  if (base::Error err = w.Write(body)) DiagLine("restiva.Reply.Emit: " + err->Error());
}

void Reply::EmitRaw(base::http::ResponseWriter& w) {
  // The default MIME type depends on the code: 200 gives "application/octet-stream" and 403 gives
  // "text/plain; charset=utf-8". It is stored in mime_, so MimeType() reports it afterwards.
  if (mime_.empty()) mime_ = Code < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
  w.Header().Set("Content-Type", mime_);
  std::string m = Mesg();
  if (!m.empty()) {
    // Invalid UTF-8 is sent as Base64, in the header and, for error codes, in the body.
    if (!base::utf8::ValidString(m)) m = base::b64::StdEncode(m);
    // A message from a peer or a client may hold line breaks; they must not split the header.
    w.Header().Set("X-Restiva-Mesg", HeaderSafe(m));
    // An error reply without data uses the message as its body. The body keeps any line breaks,
    // because only the header copy went through HeaderSafe.
    if (Code >= 400 && !HasData()) Data = Bytes{m};
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(static_cast<int>(Code));  // raw replies are the program's own, with HTTP codes
  base::Error err;
  if (const Bytes* b = std::get_if<Bytes>(&Data)) {
    err = w.Write(b->data);
  } else if (const ReaderPtr* r = std::get_if<ReaderPtr>(&Data); r && *r) {
    // Streams in 32 KiB chunks. Bytes returned together with an error are written before that
    // error ends the loop, and end-of-stream is not reported as a failure.
    std::string buf(32 * 1024, '\0');
    for (;;) {
      const base::http::ReadResult rr = (*r)->Read(std::span<char>(buf.data(), buf.size()));
      if (rr.n > 0) {
        if ((err = w.Write(std::string_view(buf.data(), rr.n)))) break;
      }
      if (rr.err) {
        if (!base::http::IsEOF(rr.err)) err = rr.err;
        break;
      }
    }
  }
  if (err) DiagLine("restiva.RawReply: " + err->Error());
}

Reply::Reply(const Reply& o)
    : base::ErrorValue(o),
      std::enable_shared_from_this<Reply>(o),
      Code(o.Code),
      Raw(o.Raw),
      fmt_(o.fmt_),
      mesg_(o.mesg_),
      mime_(o.mime_),
      marg_(o.marg_) {
  // Only a JSON payload is deep-copied with base::json::Copy. Bytes are copied as a string, and a
  // reader's shared pointer is copied, so both replies share one stream.
  if (const Json* j = std::get_if<Json>(&o.Data)) {
    Data = base::json::Copy(*j);
  } else {
    Data = o.Data;
  }
}

base::Error Reply::UnmarshalJSON(std::string_view b, const base::json::ReadOptions& opts) {
  return guardo::Catch([&] {
    Json v;
    if (base::Error err = base::json::Unmarshal(b, v, opts)) guardo::Raise(err);
    if (!v.is_object()) {
      guardo::Raise(base::json::UnmarshalTypeErrorText(base::json::KindName(v), "map[string]interface {}"));
    }
    const auto code = v.find("code");
    if (code == v.end() || !code->is_number()) guardo::Raise("reply.Unmarshal: code missing or invalid");
    // Read as a 64-bit integer: a code that does not fit is refused, never wrapped.
    bool fits = true;
    // Refuses unsigned values above INT64_MAX and floats whose truncation falls outside [-2^63,
    // 2^63). For example, 401.9 truncates to 401 and passes, while 1e30 fails.
    if (code->is_number_unsigned()) {
      fits = code->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
    } else if (code->is_number_float()) {
      const double f = std::trunc(code->get<double>());
      fits = std::isfinite(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0;
    }
    auto [n, err] = Num(*code);
    if (err || !fits) guardo::Raise("reply.Unmarshal: code missing or invalid");
    Code = n;
    // A missing "data" clears any earlier payload; a present null is kept as a JSON null.
    if (auto d = v.find("data"); d != v.end()) {
      Data = std::move(*d);
    } else {
      Data = std::monostate{};
    }
    // A "mesg" that is not a string is ignored, leaving the earlier template in place.
    if (auto m = v.find("mesg"); m != v.end() && m->is_string()) {
      // The peer's text is final: kept as the argument of "%s", never read as a template.
      mesg_ = "%s";
      marg_ = {base::Value(m->get<std::string>())};
    }
  });
}

// Copies the current map, merges the new pairs over it and stores the result. Envelopes being
// built keep the map they loaded. Reserved names may be stored here, but BuildEnvelope never
// writes them.
void FixedReplyFields(const std::map<std::string, Json>& fields) {
  auto& slot = FixedFields();
  auto next = std::make_shared<FieldMap>(*slot.load());
  for (const auto& [k, v] : fields) (*next)[k] = v;
  slot.store(std::move(next));
}

namespace detail {
void ResetFixedReplyFields() { FixedFields().store(std::make_shared<const FieldMap>()); }
}  // namespace detail

// Null when the error holds no Reply; the cast drops constness, giving a mutable pointer to the
// same object.
ReplyPtr AsReply(const base::Error& err) {
  auto r = std::dynamic_pointer_cast<const Reply>(err);
  return std::const_pointer_cast<Reply>(r);
}

}  // namespace restiva::internal
