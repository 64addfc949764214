// Serves, on one address: the example service (its cheap endpoint "/api/echo"), "/api/who"
// (the same reply behind ValidateToken) and the user-management endpoints, over a database of
// its own on the server KORVANE_TEST_DSN names. Prints "bcrypt_ms=<one hash, idle>" and
// "token=<a live token>"; the accounts bench0@example.com to
// bench63@example.com log in with "Secret12" on standard output, then serves until killed.
//   usermgr_bench_server 127.0.0.1:PORT
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "sqlino/testing.h"
#include "tests/restiva/example.h"
#include "basilo/role.h"
#include "usermgr/usermgr.h"

int main(int argc, char** argv) {
  if (argc < 2 || !sqlino::testing::TestDSN()) {
    std::fputs("usage: KORVANE_TEST_DSN=... usermgr_bench_server HOST:PORT\n", stderr);
    return 2;
  }
  sqlino::testing::TempDatabase tdb("bench_usermgr");
  usermgr::Options o;
  usermgr::Init(tdb.Open(), &o);
  auto [m, err] = usermgr::SetUser(0, {"login", "bench@example.com", "name", "bench", "passwd", "Secret12", "role",
                                       uint64_t(basilo::RoleAdmin)});
  guardo::Assert(err);
  usermgr::UserPtr u = usermgr::LoadByAccount("bench@example.com");
  guardo::Assert(u != nullptr, "no bench user");

  const int rounds = 5;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) (void)usermgr::VerifyPassword("Secret12", u->Password);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;

  // 64 more accounts with the same password, so concurrent logins need not share one account.
  for (int i = 0; i < 64; ++i)
    sqlino::Exec(usermgr::DB(), "INSERT INTO _um_users (login,name,passwd,role) VALUES (?,?,?,?)",
                 "bench" + std::to_string(i) + "@example.com", "bench", sqlino::Secret(u->Password),
                 uint64_t(basilo::RoleAdmin));

  // The benchmark's token: another account, so the login load does not end its session.
  auto [m2, err2] = usermgr::SetUser(0, {"login", "who@example.com", "name", "who", "role", uint64_t(basilo::RoleAdmin)});
  guardo::Assert(err2);
  auto [token, exp] = usermgr::genToken(*usermgr::LoadUser(m2["id"].get<uint64_t>()));

  auto mux = std::make_shared<base::http::ServeMux>();
  example::RegisterAPIs(mux.get());
  usermgr::RegisterAPIs({mux.get()});
  auto who = restiva::handler::GET(restiva::param::New<std::string>("t")->IsRequired(),
                                   restiva::param::New<restiva::param::Int>("n"))
                 ->WithActions(usermgr::ValidateToken,
                               [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) {
                                 return restiva::Result(restiva::Reply(200)->WithData(restiva::Json{
                                     {"n", restiva::arg::Get<restiva::param::Int>(a, "n")},
                                     {"name", usermgr::GetContextualUser(a)->Login}}));
                               });
  restiva::Register(restiva::api::New("/api/who")->WithHandlers(who), {mux.get()});
  // The hashing capacity right now: one hash per core at once, three times, as hashes per
  // second. On a shared machine this, not cores / one hash, is what logins can reach.
  const std::string hash = u->Password;
  (void)mux->HandleFunc("/bench/hashrate", [hash](base::http::ResponseWriter& w, base::http::Request&) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    auto t = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
      std::vector<std::thread> ts;
      for (unsigned i = 0; i < n; ++i) ts.emplace_back([&] { (void)usermgr::VerifyPassword("Secret12", hash); });
      for (auto& th : ts) th.join();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    const std::string body = std::to_string(3 * n / s) + "\n";
    w.Write(body);
  });

  base::http::Server srv(mux);
  guardo::Assert(srv.Listen(argv[1]));
  std::printf("bcrypt_ms=%.1f\ntoken=%s\n", ms, token.c_str());
  std::fflush(stdout);
  guardo::Assert(srv.Serve());
  return 0;
}
