#pragma once
// The answer of an API endpoint: an outcome code, optional data and a message template with
// its arguments. Rendered as the reply envelope (JSON, always HTTP 200) or, for a raw reply,
// as the body itself with the code as HTTP status. A Reply is also an error value, so a
// failure can carry it through the error trap to the dispatcher.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/http/io.h"
#include "base/http/response.h"
#include "base/json.h"
#include "restiva/internal/lang.h"
#include "restiva/internal/util.h"

namespace restiva::internal {

using Json = nlohmann::ordered_json;
using ReaderPtr = std::shared_ptr<base::http::Reader>;

// Raw body bytes: kept apart from JSON texts so that a raw reply sent as JSON still shows
// its bytes the platform's way (Base64).
struct Bytes {
  std::string data;
};

class Reply;
using ReplyPtr = std::shared_ptr<Reply>;

class Reply : public base::ErrorValue, public std::enable_shared_from_this<Reply> {
 public:
  // Absent, any JSON value, raw bytes or a byte stream.
  using Payload = std::variant<std::monostate, Json, Bytes, ReaderPtr>;

  static ReplyPtr Make(int64_t code, bool raw);

  Reply() = default;
  // A copy holds its own data, copied without recursion: a peer's data may be as deep as the
  // reader takes.
  Reply(const Reply& o);

  Payload Data;
  int64_t Code = 0;
  bool Raw = false;

  // The template and its arguments (replacing earlier ones).
  ReplyPtr WithHelp(std::string format, base::Values args = {});
  // A raw reply takes texts (as bytes), bytes and readers; any other value is a failure.
  // Data once set is always written, a JSON null as null: leave it unset for none.
  ReplyPtr WithData(Json v);
  ReplyPtr WithData(const char* text) { return WithData(Json(text)); }
  ReplyPtr WithData(std::string text) { return WithData(Json(std::move(text))); }
  ReplyPtr WithData(Bytes b);
  ReplyPtr WithData(ReaderPtr r);
  ReplyPtr WithMimeType(std::string m);
  ReplyPtr WithLocalizer(PrinterPtr p);

  const PrinterPtr& Localizer() const { return fmt_; }
  bool IsRaw() const { return Raw; }
  bool HasData() const { return !std::holds_alternative<std::monostate>(Data); }
  // The MIME type: the reply's own for a raw reply, "application/json" otherwise.
  std::string MimeType() const;
  const std::string& Template() const { return mesg_; }
  const base::Values& Args() const { return marg_; }

  // The formatted message: through the printer when one is set, plainly otherwise.
  std::string Mesg() const;
  // "HTTP/<code> <message or status text>".
  std::string Error() const override;
  std::string TypeName() const override { return "*internal.Reply"; }

  // Writes the reply; failures are reported on standard error, never raised.
  void Emit(base::http::ResponseWriter& w);

  // Compact JSON form (raw replies without their data); throws on values JSON cannot hold.
  std::string MarshalJSON() const;
  // The JSON form, or the encoder's error text.
  std::string String() const;
  // Fills the reply from a peer's envelope; integers stay exact and the message is kept as
  // a final text. An envelope beyond the options' bounds fails as the reader does.
  base::Error UnmarshalJSON(std::string_view b, const base::json::ReadOptions& opts = {});

 private:
  PrinterPtr fmt_;
  std::string mesg_;
  std::string mime_;
  base::Values marg_;

  void EmitJSON(base::http::ResponseWriter& w);
  void EmitRaw(base::http::ResponseWriter& w);
};

// A reply whose message is a final text: sent as it is, never read as a template.
ReplyPtr FinalReply(int64_t code, bool raw, std::string text);

// The envelope object: "code", "data" when set, "mesg" when not empty and the fixed reply
// fields, in ascending name order.
Json MapReply(int64_t code, const Reply::Payload& data, const std::string& mesg);

// Adds name/value pairs to the process-wide fields of every envelope (replacing values of
// names already present). Meant for start-up.
void FixedReplyFields(const std::map<std::string, Json>& fields);

namespace detail {
// Empties the fixed reply fields (tests only).
void ResetFixedReplyFields();
}  // namespace detail

// The reply a failure carries, or null.
ReplyPtr AsReply(const base::Error& err);

}  // namespace restiva::internal
