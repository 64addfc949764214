/*
 * Declares a demonstration service on the restiva framework, where each endpoint is built from
 * params, handlers with their actions, and a reply spec, then registered on a router list that
 * holds the given mux only when it is non-null. A handler's actions run in the order given: lookup
 * returns its Args with a "_user" context value added instead of a reply, and greet, the next
 * action, reads that value. raw and fail leave by guardo::Raise rather than by returning, so they
 * show how raised replies, standard exceptions and plain-text failures are answered. The last
 * registration lists the APIs under "/api" to any IPv4 address.
 */
#include "tests/restiva/example.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "guardo/guardo.h"
#include "restiva/restiva.h"

namespace example {
namespace {

using restiva::Result;
using restiva::arg::Args;
using restiva::arg::Get;
using restiva::arg::Int;
namespace param = restiva::param;
namespace handler = restiva::handler;
using Writer = base::http::ResponseWriter;
using Request = base::http::Request;

// Replies 200 with both parsed arguments: n has passed the 1..1000000 checker and name defaults to
// "world", so GET ?n=5 gives {"n":5,"name":"world"}.
Result echo(Args& a, Writer&, Request&) {
  return restiva::Reply(200)->WithData(restiva::Json{{"n", Get<Int>(a, "n")}, {"name", Get<std::string>(a, "name")}});
}

// The first of two actions: finds the caller and hands it on.
Result lookup(Args& a, Writer&, Request& r) {
  // The param checker has already limited user to 1..32 characters.
  std::string user = Get<std::string>(a, "user");
  // "nobody" is refused with 403 before anything is written to the trace; the name is formatted
  // into the %s of the help text.
  if (user == "nobody") return restiva::Reply(403)->WithHelp("user %s not allowed", {base::Value(user)});
  // The trace attribute keeps the login as it was sent, before it is upper-cased below.
  if (restiva::TraceContext* t = restiva::GetTraceContext(r)) t->Attr("$user_login", user);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127; "alice" becomes
  // "ALICE".
  for (char& c : user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.WithContext("_user", user);
  // Returning the Args instead of a reply hands them on to the next action with "_user" set.
  return a;
}

Result greet(Args& a, Writer&, Request&) {
  // Reads the context that lookup set, so user=alice yields "hello, ALICE"; this only works when
  // lookup runs first.
  return restiva::Reply(200)->WithData("hello, " + restiva::arg::GetContext<std::string>(a, "_user"));
}

Result raw(Args&, Writer&, Request&) {
  // The raw reply is delivered by raising it, with a text/plain body and status 202.
  guardo::Raise(restiva::RawReply(202)->WithData("raw body")->WithMimeType("text/plain")->WithHelp("accepted"));
}

Result fail(Args& a, Writer&, Request&) {
  const std::string kind = Get<std::string>(a, "kind");
  // kind "reply" raises a 409 reply, "std" throws a std::runtime_error, and any other value
  // reaches the plain-text raise at the end.
  if (kind == "reply") guardo::Raise(restiva::Reply(409)->WithHelp("name %s taken", {base::Value("x")}));
  if (kind == "std") throw std::runtime_error("std failure");
  guardo::Raise("boom");
}

Result trace(Args&, Writer&, Request& r) {
  restiva::TraceContext* t = restiva::GetTraceContext(r);
  // Without a trace context the data is an empty Json instead of the traceparent text.
  return restiva::Reply(200)->WithData(t ? restiva::Json(t->Traceparent()) : restiva::Json());
}

Result inside(Args&, Writer&, Request&) { return restiva::Reply(200)->WithData("inside"); }

Result method(Args&, Writer&, Request& r) { return restiva::Reply(200)->WithData(r.method); }

// Blocks like a handler waiting on a database or a peer.
Result slow(Args& a, Writer&, Request&) {
  // ms defaults to 1000 and is checked to 0..10000, so one request holds its thread for at most
  // ten seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(Get<Int>(a, "ms")));
  return restiva::Reply(200)->WithData("slept");
}

// Parses each CIDR literal, and guardo::Assert stops on the first parse error, so only well-formed
// literals belong here.
std::vector<base::IPNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<base::IPNet> out;
  for (const char* c : cidrs) {
    auto [n, err] = base::ParseCIDR(c);
    guardo::Assert(err);
    out.push_back(n);
  }
  return out;
}

}  // namespace

void RegisterAPIs(base::http::ServeMux* mux) {
  std::vector<base::http::ServeMux*> routers;
  // A null mux leaves routers empty.
  if (mux) routers.push_back(mux);
  // users tags both chain handlers; old marks the POST echo and the POST chain as obsoleted.
  const restiva::tag::Tag users{"category", "用户管理"}, old{"status", "obsoleted"};

  // The lambdas build a new param on each call, so the GET and POST handlers do not share param
  // objects.
  auto n = [] {
    return param::New<Int>("n")->IsRequired()->WithCheckers({param::ValueBetween<Int>(1, 1000000)})->WithHelp("How many");
  };
  auto name = [] { return param::New<std::string>("name")->WithDefault("world"); };
  restiva::Register(restiva::api::New("/api/echo")
                        ->EnableGZIP()
                        ->WithHandlers(handler::GET(n(), name())->WithActions(echo)->WithHelp("Echoes its arguments"),
                                       handler::POST(n(), name())->WithActions(echo)->WithTags({old})),
                    routers);

  auto user = [] { return param::New<std::string>("user")->IsRequired()->WithCheckers({param::CharLengthBetween(1, 32)}); };
  // Both methods run lookup and then greet, in this order, because greet needs the context that
  // lookup adds.
  restiva::Register(restiva::api::New("/api/chain")
                        ->WithHandlers(handler::GET(user())->WithActions(lookup, greet)->WithTags({users}),
                                       handler::POST(user())->WithActions(lookup, greet)->WithTags({users, old})),
                    routers);

  restiva::Register(restiva::api::New("/api/raw")->WithHandlers(handler::GET()->WithActions(raw)), routers);

  restiva::Register(
      restiva::api::New("/api/fail")->WithHandlers(handler::GET(param::New<std::string>("kind"))->WithActions(fail)),
      routers);

  restiva::Register(restiva::api::New("/api/trace")->WithHandlers(handler::GET()->WithActions(trace)), routers);

  const restiva::NetRangePtr safe = restiva::NewNetRange(Nets({"10.0.0.0/8"}));
  restiva::Register(restiva::api::New("/api/safe")
                        ->WithHandlers(handler::GET()->WithActions(inside)->WithAccessControl(safe, true),
                                       handler::POST()->WithActions(inside)->WithAccessControl(safe, true)),
                    routers);

  restiva::Register(
      restiva::api::New("/api/slow")
          ->WithHandlers(handler::GET(param::New<Int>("ms")->WithDefault(1000)->WithCheckers({param::ValueBetween<Int>(0, 10000)}))
                             ->WithActions(slow)),
      routers);

  // The "*" handler takes any method and answers with the method's name.
  restiva::Register(restiva::api::New("/api/any")->WithHandlers(handler::New("*")->WithActions(method)), routers);

  // No action is given: the handler has only its reply spec.
  restiva::Register(
      restiva::api::New("/api/mock")
          ->WithHandlers(handler::GET()->WithReplySpec(
              restiva::Reply(200)->WithData(restiva::Json{{"sample", true}})->WithHelp("a sample"))),
      routers);

  restiva::Register(restiva::api::New("/api/hidden")->WithHandlers(handler::GET()->WithActions(inside)->IsHidden()),
                    routers);
  // The root path is registered as a hidden GET in the same way as /api/hidden.
  restiva::Register(restiva::api::New("/")->WithHandlers(handler::GET()->WithActions(inside)->IsHidden()), routers);

  restiva::Register(restiva::api::ListAPIs("/api", restiva::NewNetRange(Nets({"0.0.0.0/0"}))), routers);
}

}  // namespace example
