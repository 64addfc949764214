// The fake scheduling service as a program, for scripts and the demo:
//   kv_fake_b2s [-port N] [-ident NAME] [-first-net ID] [-networks N] [-owners UID,UID...]
// Prints "listening on http://127.0.0.1:<port>" and serves until it is stopped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fakes/b2s.h"

int main(int argc, char** argv) {
  fakes::FakeB2S::Options o;
  int first = 1001, networks = 6;
  std::vector<int64_t> owners = {1, 2};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    while (!k.empty() && k[0] == '-') k.erase(0, 1);
    if (k == "port") {
      o.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (k == "ident") {
      o.ident = v;
    } else if (k == "first-net") {
      first = std::atoi(v.c_str());
    } else if (k == "networks") {
      networks = std::atoi(v.c_str());
    } else if (k == "owners") {
      owners.clear();
      std::stringstream ss(v);
      for (std::string u; std::getline(ss, u, ',');) owners.push_back(std::atoll(u.c_str()));
    } else {
      std::fprintf(stderr, "usage: kv_fake_b2s [-port N] [-ident NAME] [-first-net ID] [-networks N] [-owners UID,...]\n");
      return 2;
    }
  }
  o.data = fakes::SampleB2SData(first, networks, owners);
  fakes::FakeB2S fake(o);
  std::printf("listening on %s\n", fake.Addr().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
