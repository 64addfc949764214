// The fakes as a program, for scripts and load runs:
//   kv_fake collector | silent [hold-s] | peer [status [body [delay-ms]]] | lsm [userinfo] | smtp
// Prints "listening on 127.0.0.1:<port>" and serves until it is stopped; the collector prints
// how many posts and records it took, once a second while they change; the Luosimao SMS
// service (userinfo "api:key-abc" unless given) prints "sms <mobile> <code>" for each message
// it accepted, the mobile cut at 40 bytes; the SMTP server (user "sender@example.com", password
// "secret", no TLS) prints "mail <recipient>" for each message, the recipient cut alike.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/fakes/fakes.h"
#include "tests/fakes/sms.h"
#include "tests/fakes/smtp.h"

int main(int argc, char** argv) {
  const char* kind = argc > 1 ? argv[1] : "";
  // A silent peer under load holds many connections at once.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  std::unique_ptr<fakes::FakeCollector> collector;
  std::unique_ptr<fakes::FakePeer> peer;
  std::unique_ptr<fakes::SilentPeer> silent;
  std::unique_ptr<fakes::LsmSms> lsm;
  std::unique_ptr<fakes::SmtpServer> smtp;
  std::string addr;
  if (std::strcmp(kind, "collector") == 0) {
    collector = std::make_unique<fakes::FakeCollector>();
    collector->CountOnly();
    addr = collector->Addr();
  } else if (std::strcmp(kind, "silent") == 0) {
    silent = argc > 2 ? std::make_unique<fakes::SilentPeer>(std::chrono::seconds(std::atoi(argv[2])))
                      : std::make_unique<fakes::SilentPeer>();
    addr = silent->Addr();
  } else if (std::strcmp(kind, "peer") == 0) {
    peer = std::make_unique<fakes::FakePeer>();
    fakes::Answer a;
    a.status = argc > 2 ? std::atoi(argv[2]) : 200;
    a.body = argc > 3 ? argv[3] : fakes::Envelope(200);
    a.delay = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 0);
    peer->Set(a);
    addr = peer->Addr();
  } else if (std::strcmp(kind, "lsm") == 0) {
    lsm = std::make_unique<fakes::LsmSms>(argc > 2 ? argv[2] : "api:key-abc");
    addr = lsm->endpoint().substr(std::strlen("http://"));
  } else if (std::strcmp(kind, "smtp") == 0) {
    smtp = std::make_unique<fakes::SmtpServer>();
    addr = smtp->addr("127.0.0.1");
  } else {
    std::fprintf(stderr,
                 "usage: kv_fake collector | silent [hold-s] | peer [status [body [delay-ms]]] | lsm [userinfo] | smtp\n");
    return 2;
  }
  std::printf("listening on %s\n", addr.c_str());
  std::fflush(stdout);
  size_t last = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(lsm || smtp ? 100 : 1000));
    if (smtp) {
      const auto got = smtp->sessions();
      for (size_t i = last; i < got.size(); ++i) std::printf("mail %s\n", got[i].to.substr(0, 40).c_str());
      last = got.size();
      std::fflush(stdout);
      continue;
    }
    if (lsm) {
      const auto got = lsm->accepted();
      for (size_t i = last; i < got.size(); ++i)
        std::printf("sms %s %s\n", got[i].mobile.substr(0, 40).c_str(), fakes::CodeIn(got[i].message).c_str());
      last = got.size();
      std::fflush(stdout);
      continue;
    }
    if (!collector) continue;
    const size_t n = collector->Count();
    if (n == last) continue;
    last = n;
    std::printf("posts: %zu; records: %zu\n", n, collector->RecordCount());
    std::fflush(stdout);
  }
}
