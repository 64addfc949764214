// One peer call read whole against a peer whose answer does not end: the bytes the peer got out,
// how the call ended, and the process's peak resident memory. Prints figures, asserts nothing.
//   peer_answer_bench [MiB the peer offers, default 1024]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/http/client.h"
#include "base/http/server.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const uint64_t offer = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  std::atomic<uint64_t> sent{0};
  base::http::Server peer(base::http::MakeHandler([&](base::http::ResponseWriter& w, base::http::Request&) {
    const std::string piece(64 << 10, 'x');
    while (sent.load() < offer && !w.Write(piece)) sent += piece.size();
  }));
  if (peer.Listen("127.0.0.1:0") || peer.Start()) return 1;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  base::http::ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/stats");
  req.deadline = steady_clock::now() + seconds(60);
  base::http::ClientResponse resp;
  const auto t0 = steady_clock::now();
  base::Error err = base::http::DefaultClient().Do(req, resp);
  const double secs = duration<double>(steady_clock::now() - t0).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf("offered %llu MiB, sent %llu MiB, read %zu MiB in %.2f s: %s\n",
              static_cast<unsigned long long>(offer >> 20), static_cast<unsigned long long>(sent.load() >> 20),
              resp.body.size() >> 20, secs, err ? err->Error().c_str() : "whole");
  std::printf("peak resident memory: %ld MiB before the call, %ld MiB after\n", before.ru_maxrss >> 10,
              after.ru_maxrss >> 10);
  peer.Shutdown();
  return 0;
}
