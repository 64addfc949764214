#pragma once
// One step of an endpoint's action chain and what it can answer.
#include <functional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "restiva/arg/arg.h"
#include "restiva/internal/reply.h"

namespace restiva {

// What an action returns: nothing (it answered the request itself), the Args to go on with,
// a Reply to send, an error (sent as code 500 with its text) or any other value (a fault of the
// action, answered with code 500).
class Result {
 public:
  enum class Kind { Answered, Next, Reply, Error, Other };

  Result() = default;
  Result(arg::Args& a) : kind_(Kind::Next), args_(&a) {}
  Result(internal::ReplyPtr r) : kind_(r ? Kind::Reply : Kind::Answered), reply_(std::move(r)) {}
  // An error that is a Reply counts as that Reply.
  Result(base::Error e) {
    if (!e) return;
    if ((reply_ = internal::AsReply(e))) {
      kind_ = Kind::Reply;
    } else {
      kind_ = Kind::Error;
      err_ = std::move(e);
    }
  }
  // Any other value: kept for the message that names its type.
  template <class T>
    requires(!std::is_convertible_v<T, base::Error> && !std::is_same_v<std::decay_t<T>, arg::Args> &&
             !std::is_same_v<std::decay_t<T>, Result> && std::is_constructible_v<base::Value, T>)
  Result(T&& v) : kind_(Kind::Other), other_(std::forward<T>(v)) {}

  static Result Other(base::Value v) {
    Result r;
    r.kind_ = Kind::Other;
    r.other_ = std::move(v);
    return r;
  }

  Kind kind() const { return kind_; }
  arg::Args* args() const { return args_; }
  const internal::ReplyPtr& reply() const { return reply_; }
  const base::Error& error() const { return err_; }
  const base::Value& other() const { return other_; }

 private:
  Kind kind_ = Kind::Answered;
  arg::Args* args_ = nullptr;
  internal::ReplyPtr reply_;
  base::Error err_;
  base::Value other_;
};

using Action = std::function<Result(arg::Args&, base::http::ResponseWriter&, base::http::Request&)>;

// The actions run before every endpoint's own chain (none unless start-up adds some).
std::vector<Action> GlobalActions();
void AddGlobalAction(Action a);

namespace detail {
// Empties the global actions (tests only).
void ResetGlobalActions();
}  // namespace detail

}  // namespace restiva
