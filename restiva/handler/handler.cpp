/*
 * Builds one endpoint method from declared parts and runs it per request: ValidateArgs parses the
 * collected values through the parameters into an argument set, Exec passes that set along the
 * action chain and turns the first decisive result into a sent reply, and TryServeMock stands in a
 * documented reply when the outcome is 501. Builders return shared_from_this, so the handler must
 * already be owned by a shared_ptr, as New makes it.
 */
#include "restiva/handler/handler.h"

#include <algorithm>

#include "guardo/guardo.h"
#include "restiva/internal/utf8.h"

namespace restiva::handler {
namespace {

constexpr std::string_view kRawDataFailure = "data for raw Reply must be string, []byte or io.Reader";

ReplyPtr FinalReply(int code, bool raw, std::string text, const internal::PrinterPtr& printer) {
  return internal::FinalReply(code, raw, std::move(text))->WithLocalizer(printer);
}

}  // namespace

HandlerPtr New(std::string verb) { return std::make_shared<Handler>(std::move(verb)); }

// Adds to the parameters of earlier calls; a null parameter or a name already present raises.
// Names are compared as Name() gives them, already normalised, so "Name" and " name " collide.
HandlerPtr Handler::WithParams(std::vector<param::ParamPtr> params) {
  for (param::ParamPtr& p : params) {
    guardo::Assert(p != nullptr, "WithParams: nil param");
    const std::string& name = p->Name();
    if (pars_.count(name)) guardo::Raise("duplicated param: " + name);
    pars_.emplace(name, std::move(p));
  }
  return shared_from_this();
}

HandlerPtr Handler::WithActions(std::vector<Action> actions) {
  exec_ = std::move(actions);
  return shared_from_this();
}

HandlerPtr Handler::WithReplySpec(std::vector<ReplyPtr> replies) {
  spec_ = std::move(replies);
  return shared_from_this();
}

HandlerPtr Handler::WithHelp(std::string text, base::Values args) {
  help_ = std::move(text);
  harg_ = std::move(args);
  return shared_from_this();
}

// Replaces all earlier tags; texts are grouped under the normalised type in call order, so two
// "category" tags give one key with two texts.
HandlerPtr Handler::WithTags(const std::vector<tag::Tag>& tags) {
  TagMap m;
  for (const tag::Tag& t : tags) m[internal::Key(t.Type)].push_back(t.Text);
  tags_ = std::move(m);
  return shared_from_this();
}

HandlerPtr Handler::WithAccessControl(NetRangePtr nr, bool xff) {
  acl_ = AccessControl{std::move(nr), xff};
  return shared_from_this();
}

HandlerPtr Handler::IsHidden() {
  hide_ = true;
  return shared_from_this();
}

// Without a net range every remote is allowed; otherwise the range decides, with the xff flag
// passed on.
bool Handler::IsRemoteAllowed(const base::http::Request& r) const {
  return !acl_.nr || acl_.nr->IsTrustedRequest(r, acl_.xff);
}

// Parameters run in the map's name order, and the first that reports messages ends validation
// before extras are set. A parameter with no values leaves no entry in args. Only the entry keyed
// by exactly the parameter's name is removed; what remains becomes the extras.
std::vector<ParametricMessage> Handler::ValidateArgs(internal::ArgMap values, arg::Args& args) const {
  for (const auto& [name, p] : pars_) {
    param::ParseResult res = p->Parse(values);
    if (!res.messages.empty()) return std::move(res.messages);
    if (!res.values.empty()) args.Set(name, std::move(res.values));
    if (auto it = values.find(name); it != values.end()) values.erase(it);
  }
  args.SetExtras(std::move(values));
  return {};
}

ReplyPtr Handler::Exec(arg::Args& args, base::http::ResponseWriter& w, base::http::Request& r) const {
  if (exec_.empty()) {
    ReplyPtr rep = FinalReply(501, rawr_, "Not Implemented", args.Localizer());
    TryServeMock(w, rep);
    return rep;
  }
  // cur follows the argument set each Next result hands on, so later actions and the printer come
  // from the latest set.
  arg::Args* cur = &args;
  for (const Action& act : exec_) {
    Result res = act(*cur, w, r);
    switch (res.kind()) {
      case Result::Kind::Answered:
        // The action wrote the response itself; nothing more is sent and there is no outcome
        // reply.
        return nullptr;
      case Result::Kind::Next:
        cur = res.args();
        continue;
      case Result::Kind::Reply:
        return Answer(w, res.reply(), cur->Localizer(), false);
      case Result::Kind::Error:
        return AnswerError(w, res.error(), cur->Localizer());
      // Any other value becomes code 500 naming the request path and the value's type through %T,
      // e.g. "/api/t: invalid action reply 'int'".
      case Result::Kind::Other: {
        ReplyPtr rep = internal::Reply::Make(500, false);
        rep->WithHelp("%s: invalid action reply '%T'", {base::Value(r.url.path), res.other()});
        rep->WithLocalizer(cur->Localizer());
        rep->Emit(w);
        return rep;
      }
    }
  }
  // Reached only when every action returned Next.
  ReplyPtr rep = FinalReply(500, false, "action chain broken", cur->Localizer());
  rep->Emit(w);
  return rep;
}

ReplyPtr Handler::Answer(base::http::ResponseWriter& w, const ReplyPtr& reply, const internal::PrinterPtr& printer,
                         bool own_raw) const {
  // Copied so that setting the printer or raw flag does not change a reply shared across requests.
  ReplyPtr rep = std::make_shared<internal::Reply>(*reply);
  rep->WithLocalizer(printer);
  if (rep->Code == 501) {
    TryServeMock(w, rep);
  } else {
    if (!own_raw) rep->Raw = rawr_;
    rep->Emit(w);
  }
  return rep;
}

ReplyPtr Handler::AnswerError(base::http::ResponseWriter& w, const base::Error& err, const internal::PrinterPtr& printer) {
  ReplyPtr rep = FinalReply(500, false, err->Error(), printer);
  rep->Emit(w);
  return rep;
}

void Handler::TryServeMock(base::http::ResponseWriter& w, const ReplyPtr& reply) const {
  if (spec_.empty()) {
    reply->Emit(w);
    return;
  }
  // Only the first documented reply is mocked; its code and raw flag carry over.
  const internal::Reply& doc = *spec_.front();
  ReplyPtr mock = internal::Reply::Make(doc.Code, doc.Raw);
  // A raw mock needs bytes: a JSON string becomes bytes, bytes and readers are reused, and any
  // other data raises.
  if (doc.Raw) {
    if (const internal::Json* j = std::get_if<internal::Json>(&doc.Data); j && j->is_string()) {
      mock->WithData(internal::Bytes{j->get<std::string>()});
    } else if (const auto* b = std::get_if<internal::Bytes>(&doc.Data)) {
      mock->WithData(*b);
    } else if (const auto* rd = std::get_if<internal::ReaderPtr>(&doc.Data)) {
      mock->WithData(*rd);
    } else {
      guardo::Raise(std::string(kRawDataFailure));
    }
  } else {
    mock->Data = doc.Data;
  }
  std::string mark(kMockMark);
  if (const internal::PrinterPtr& p = reply->Localizer()) {
    mock->WithLocalizer(p);
    mark = p->Sprintf(mark, {});
  }
  const std::string mesg = doc.Mesg();
  // The text goes in as a %s argument so a '%' in it is not read as a verb; e.g. "found 3 items
  // (Mock data. Backend not implemented)", or the mark alone when the message is empty.
  mock->WithHelp("%s", {base::Value(mesg.empty() ? mark : mesg + " (" + mark + ")")});
  mock->Emit(w);
}

ReplyPtr Handler::HandlePanic(base::http::ResponseWriter& w, std::exception_ptr failure) const {
  return internal::HandlePanic(w, std::move(failure), errh_);
}

std::vector<std::string> Handler::Help(const internal::Printer* printer) const {
  return internal::Segment(internal::Format(printer, help_, harg_));
}

// Keys are the UTF-8 lower-cased names; stable_sort keeps map order among equal keys.
std::vector<restiva::ParamSpec> Handler::ParamSpec(const internal::Printer* printer) const {
  std::vector<std::pair<std::string, restiva::ParamSpec>> keyed;
  keyed.reserve(pars_.size());
  for (const auto& [name, p] : pars_) keyed.emplace_back(internal::utf8::ToLower(p->Name()), param::MakeParamSpec(*p, printer));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<restiva::ParamSpec> out;
  out.reserve(keyed.size());
  for (auto& [k, s] : keyed) out.push_back(std::move(s));
  return out;
}

}  // namespace restiva::handler
