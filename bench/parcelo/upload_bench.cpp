// Uploads files in 1 MiB chunks over loopback and prints throughput, merge time and peak memory.
// Usage: parcelo_bench [MiB ...]   (default: 16 64)
#include "base/http/mux.h"
#include "base/http/server.h"
#include "parcelo/parcelo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sends one request on a fresh connection and returns the response body.
std::string post(uint16_t port, const std::string& target, const std::string& body) {
  // Each call opens a new connection and sends Connection: close, so the server ends the
  // connection after replying and the recv loop below reads until end of stream.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure to connect or send exits the process, since the benchmark has no way to go on.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     "Content-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  // The head and then the body are sent. send may take fewer bytes than offered, so each part
  // loops until all of it is out. MSG_NOSIGNAL turns a closed peer into an error return instead of
  // SIGPIPE.
  for (const std::string* part : {static_cast<const std::string*>(&head), &body}) {
    size_t off = 0;
    while (off < part->size()) {
      ssize_t n = ::send(fd, part->data() + off, part->size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        std::perror("send");
        std::exit(1);
      }
      off += static_cast<size_t>(n);
    }
  }
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The body is everything after the first blank line. Without one, the whole response comes back.
  auto end = resp.find("\r\n\r\n");
  return end == std::string::npos ? resp : resp.substr(end + 4);
}

// ru_maxrss is a peak that only grows (in KiB on Linux), so each printed row shows the peak of the
// run so far, not of that file alone.
long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {16, 64};

  // Naming the directory after the pid keeps runs that overlap apart.
  fs::path root = fs::temp_directory_path() / ("parcelo-bench-" + std::to_string(::getpid()));
  auto cfg = std::make_shared<parcelo::Config>();
  cfg->Queue = (root / "queue").string();
  cfg->Store = (root / "store").string();
  // Limit is 1 << 40, far above any size passed on the command line. Chunk matches the 1 MiB
  // chunks sent below.
  cfg->Limit = 1LL << 40;
  cfg->Chunk = 1 << 20;
  auto [h, err] = parcelo::NewHandler(cfg);
  if (err) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  auto mux = std::make_shared<base::http::ServeMux>();
  mux->Handle("/api/upload", h);
  base::http::Server server(mux);
  if (server.Listen("127.0.0.1:0") || server.Start()) {
    std::fprintf(stderr, "cannot serve\n");
    return 1;
  }

  // One 1 MiB buffer is filled 8 bytes at a time from a fixed seed, so every run sends the same
  // bytes.
  const size_t chunk = 1 << 20;
  std::string data(chunk, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i < chunk; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::printf("%8s %10s %12s %14s %14s\n", "MiB", "MB/s", "chunk ms", "last+merge ms", "peak RSS KiB");
  for (int mib : sizes) {
    const std::string name = "bench-" + std::to_string(mib) + ".bin";
    double chunks_ms = 0, last_ms = 0;
    auto t0 = Clock::now();
    // idx runs from 1 to mib with cnt=mib. The chunks before the last are timed together, and the
    // last is timed apart, since its figure is headed last+merge.
    for (int i = 1; i <= mib; i++) {
      data[0] = static_cast<char>(i);  // every chunk differs a little
      auto s = Clock::now();
      std::string reply = post(server.Port(),
                               "/api/upload?t=bench&name=" + name + "&cnt=" + std::to_string(mib) + "&idx=" + std::to_string(i),
                               data);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      if (i < mib) {
        chunks_ms += ms;
      } else {
        last_ms = ms;
        // Only the last reply is checked for a 200 code.
        if (reply.find("\"code\":200") == std::string::npos) std::fprintf(stderr, "unexpected reply: %s", reply.c_str());
      }
    }
    double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // MB is decimal here: 16 MiB is 16 × 1,048,576 / 1e6 ≈ 16.8 MB, divided by the whole time
    // including the last chunk.
    double mb = static_cast<double>(mib) * static_cast<double>(chunk) / 1e6;
    // The mean per chunk leaves out the last one. With a single chunk there are none to average,
    // so 0 is printed.
    std::printf("%8d %10.0f %12.2f %14.2f %14ld\n", mib, mb / total_s, mib > 1 ? chunks_ms / (mib - 1) : 0.0, last_ms,
                peakRSSKiB());
    // Each size's file is removed before the next size is uploaded.
    fs::remove(root / "store" / name);
  }
  server.Shutdown();
  fs::remove_all(root);
  return 0;
}
