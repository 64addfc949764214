#pragma once
// Chunked file uploads over plain HTTP: chunks wait in a working folder per upload token
// until the last one arrives, then the single merge task joins them into the store folder.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"


namespace parcelo {

class RateControl;

// The `upload_cfg` section.
struct Config {
  std::string Queue;  // working folders, one per upload token
  std::string Store;  // finished files
  std::shared_ptr<RateControl> rc;  // per-token uploads in progress; set by NewHandler
  int64_t Limit = 0;  // largest whole file, bytes
  int64_t Chunk = 0;  // largest chunk, bytes; <= 0: any
  int64_t Conns = 0;  // uploads in progress per token; <= 0: no limit
  bool CORS = false;
  bool Iso = false;     // finished files go to a folder per token
  bool Check = false;   // every upload request must carry "md5"
  bool Verify = false;  // a merged file is held back until the client confirms its MD5
};

// The upload protocol's own reply; always sent with HTTP status 200.
struct Reply {
  std::optional<nlohmann::ordered_json> Data;  // left out when absent
  std::string Mesg;
  int Code = 0;

  // "HTTP/%d %s" of Code and Mesg.
  std::string Error() const;
  // Compact JSON and a line feed, "application/json", status 200.
  void Emit(base::http::ResponseWriter& w) const;
  // The reply as an error value, for the error trap.
  base::Error AsError() const;
};

// Template and arguments, printf-style.
using LogFunc = std::function<void(std::string_view format, const base::Values& args)>;
// May replace the token; an error refuses the request.
using BeforeUpload = std::function<base::Error(std::string& token, base::http::Request& r)>;
// Returns the reply to send, or none to send nothing.
using AfterUpload =
    std::function<std::optional<Reply>(const std::string& name, const Reply& reply, base::http::ResponseWriter& w)>;

// What one request carries.
struct Upload;

// What the head stage of a request decided: it answered (the body is never read), or the body
// may be read ahead up to `pre_read` bytes before the rest of the request is served.
using BodyPlan = base::http::BodyPlan;

// The most bytes of one request's body an upload takes: `Chunk`, or `Limit` when chunks may be
// of any size, and the room for the form around it.
uint64_t BodyBound(const Config& cfg);

class Handler : public base::http::Handler {
 public:
  explicit Handler(std::shared_ptr<Config> cfg);

  // The handler's messages go to `log` as finished texts: formatted here, a line feed added.
  Handler& WithLogger(LogFunc log);
  Handler& OnBeforeUpload(BeforeUpload hook);

  // The checks that need only the request's head, in their order: the settings query, the
  // cross-origin answer, and then for an octet-stream chunk every argument, the before-upload
  // hook, the token and its rate-control slot; for any other body the media type and the hook,
  // which so refuses before the form is read. A refusal is answered here. The slot taken is held
  // until the request ends. May block (the hook may ask the database).
  BodyPlan Prepare(base::http::ResponseWriter& w, base::http::Request& r) override;
  // Serves any method: the rest of the checks and the chunk, once the head stage has passed
  // (run here first when it has not run).
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

  const Config& config() const { return *cfg_; }

  // Receives one chunk or answers a status query: (code, text).
  std::pair<int, std::string> recv(Upload& up);

 private:
  struct Head;
  // The default token, its checks and its rate-control slot; refusals are raised.
  void settle(Head& head, const base::http::Request& r);
  void answer(base::http::ResponseWriter& w, const Reply& reply, const std::string& token, const std::string& name);

  std::shared_ptr<Config> cfg_;
  LogFunc log_;
  BeforeUpload auth_;
  AfterUpload done_;
};

// Null `cfg`: the defaults under the temporary folder. Creates both folders; starts the rate
// control when `Conns` is above 0.
std::pair<std::shared_ptr<Handler>, base::Error> NewHandler(std::shared_ptr<Config> cfg = nullptr);

}  // namespace parcelo
