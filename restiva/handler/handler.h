#pragma once
// One HTTP method of an endpoint, declared as data at start-up: parameters, the action chain,
// documented replies, manifest help and tags, network access control and visibility.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "restiva/action.h"
#include "restiva/arg/arg.h"
#include "restiva/internal/lang.h"
#include "restiva/internal/panic.h"
#include "restiva/internal/reply.h"
#include "restiva/internal/util.h"
#include "restiva/netrange.h"
#include "restiva/param/param.h"
#include "restiva/spec.h"
#include "restiva/tag/tag.h"

namespace restiva::handler {

using internal::PanicHandler;
using internal::ParametricMessage;
using internal::ReplyPtr;

inline constexpr std::string_view kMockMark = "Mock data. Backend not implemented";

class Handler;
using HandlerPtr = std::shared_ptr<Handler>;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  struct AccessControl {
    NetRangePtr nr;  // null: no check
    bool xff = false;
  };

  explicit Handler(std::string verb) : verb_(std::move(verb)) {}

  // ---- builders (start-up) ----
  HandlerPtr WithParams(std::vector<param::ParamPtr> params);
  template <class... P>
  HandlerPtr WithParams(P... params) {
    return WithParams(std::vector<param::ParamPtr>{param::ParamPtr(std::move(params))...});
  }
  HandlerPtr WithActions(std::vector<Action> actions);
  template <class... A>
  HandlerPtr WithActions(A... actions) {
    return WithActions(std::vector<Action>{Action(std::move(actions))...});
  }
  HandlerPtr WithReplySpec(std::vector<ReplyPtr> replies);
  template <class... R>
  HandlerPtr WithReplySpec(R... replies) {
    return WithReplySpec(std::vector<ReplyPtr>{ReplyPtr(std::move(replies))...});
  }
  HandlerPtr WithHelp(std::string text, base::Values args = {});
  HandlerPtr WithTags(const std::vector<tag::Tag>& tags);
  HandlerPtr WithAccessControl(NetRangePtr nr, bool xff);
  // Hides the handler from the API manifest.
  HandlerPtr IsHidden();

  // ---- accessors ----
  const std::string& Method() const { return verb_; }
  bool Hidden() const { return hide_; }
  bool IsRaw() const { return rawr_; }
  const TagMap& Tags() const { return tags_; }
  const std::vector<ReplyPtr>& ReplySpec() const { return spec_; }
  const std::map<std::string, param::ParamPtr, std::less<>>& Params() const { return pars_; }
  bool IsRemoteAllowed(const base::http::Request& r) const;
  // No handler of this system carries a rate limiter.
  bool IsRateLimited() const { return false; }

  // ---- request time ----
  // Checks the collected values and fills args; the messages of the first parameter that
  // failed, or none.
  std::vector<ParametricMessage> ValidateArgs(internal::ArgMap values, arg::Args& args) const;
  // Runs the action chain and sends its reply; returns the reply that stands for the outcome
  // (null when an action answered the request itself).
  ReplyPtr Exec(arg::Args& args, base::http::ResponseWriter& w, base::http::Request& r) const;
  // Answers code 501, with the mock of the first documented reply when there is one.
  void TryServeMock(base::http::ResponseWriter& w, const ReplyPtr& reply) const;
  // Sends a reply that an action returned or a failure carried, and returns what was sent: a
  // copy (the original may be a reply kept for every request) with the request's printer, code
  // 501 through TryServeMock. Replies of the action chain take the handler's raw flag; those of
  // global actions and failures keep their own (own_raw).
  ReplyPtr Answer(base::http::ResponseWriter& w, const ReplyPtr& reply, const internal::PrinterPtr& printer,
                  bool own_raw) const;
  // Sends an error an action returned: code 500 with its text, final.
  static ReplyPtr AnswerError(base::http::ResponseWriter& w, const base::Error& err, const internal::PrinterPtr& printer);
  // Reports a caught failure and answers it through the handler's panic handler.
  ReplyPtr HandlePanic(base::http::ResponseWriter& w, std::exception_ptr failure) const;

  // ---- manifest ----
  std::vector<std::string> Help(const internal::Printer* printer) const;
  // One entry per parameter, by lower-cased name.
  std::vector<restiva::ParamSpec> ParamSpec(const internal::Printer* printer) const;

 private:
  PanicHandler errh_ = internal::ApiPanicHandler;
  std::map<std::string, param::ParamPtr, std::less<>> pars_;
  TagMap tags_;
  std::string help_;
  std::string verb_;
  base::Values harg_;
  std::vector<Action> exec_;
  std::vector<ReplyPtr> spec_;
  bool hide_ = false;
  bool rawr_ = false;
  AccessControl acl_;
};

// A handler for the method ("*" for any) with the default panic handler.
HandlerPtr New(std::string verb);

template <class... P>
HandlerPtr GET(P... params) {
  return New("GET")->WithParams(std::move(params)...);
}
template <class... P>
HandlerPtr POST(P... params) {
  return New("POST")->WithParams(std::move(params)...);
}
template <class... P>
HandlerPtr DELETE(P... params) {
  return New("DELETE")->WithParams(std::move(params)...);
}

}  // namespace restiva::handler
