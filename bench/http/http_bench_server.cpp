// Load figures of the HTTP server. Modes:
//   serve PORT            serves /tiny (a small JSON answer) and /sleep (blocks 1 s) until killed
//   idle PORT N           holds N idle keep-alive connections to a server, prints when done
//   blocking              in-process: 100 requests blocking 1 s in flight, times a cheap request
// run.sh drives them with wrk and prints requests/s, latency, resident memory and threads.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/server.h"

using namespace base::http;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<ServeMux> Routes() {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/tiny", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\n    \"code\": 200,\n    \"data\": \"" + r.Query().Get("name") + "\"\n}\n");
  });
  mux->HandleFunc("/sleep", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(1s);
    w.Write("slept");
  });
  return mux;
}

int Serve(int port) {
  RaiseFileLimit();
  ServerOptions opts;
  if (const char* n = std::getenv("IO_THREADS")) opts.io_threads = std::atoi(n);
  Server s(Routes(), opts);
  if (auto e = s.Listen("127.0.0.1:" + std::to_string(port))) {
    std::cerr << e->Error() << "\n";
    return 1;
  }
  std::cout << "listening on " << s.Port() << std::endl;
  s.Serve();
  return 0;
}

int Idle(int port, int n) {
  RaiseFileLimit();
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> socks;
  socks.reserve(n);
  const std::string req = "GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    socks.emplace_back(ioc);
    boost::system::error_code ec;
    socks.back().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (ec) {
      std::cerr << "connect " << i << ": " << ec.message() << "\n";
      return 1;
    }
    // One request each, so every connection has been served once and now idles in keep-alive.
    boost::asio::write(socks.back(), boost::asio::buffer(req));
    char buf[512];
    socks.back().read_some(boost::asio::buffer(buf), ec);
  }
  std::cout << "holding " << n << " idle connections" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(8));
  return 0;
}

int Blocking() {
  Server s(Routes());
  s.Listen("127.0.0.1:0");
  s.Start();
  auto port = s.Port();
  std::vector<std::thread> slow;
  for (int i = 0; i < 100; ++i) {
    slow.emplace_back([port] {
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket sock(ioc);
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      boost::asio::write(sock, boost::asio::buffer(std::string("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n")));
      char buf[512];
      boost::system::error_code ec;
      sock.read_some(boost::asio::buffer(buf), ec);
    });
  }
  std::this_thread::sleep_for(200ms);  // let them all reach the handler
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  auto t0 = std::chrono::steady_clock::now();
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(sock, boost::asio::buffer(std::string("GET /tiny HTTP/1.1\r\nHost: x\r\n\r\n")));
  char buf[512];
  sock.read_some(boost::asio::buffer(buf));
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cheap request with 100 blocking handlers in flight: %.2f ms (workers %zu)\n", ms, s.Workers());
  for (auto& t : slow) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) return Serve(std::stoi(argv[2]));
  if (mode == "idle" && argc > 3) return Idle(std::stoi(argv[2]), std::stoi(argv[3]));
  if (mode == "blocking") return Blocking();
  std::cerr << "usage: http_bench_server serve PORT | idle PORT N | blocking\n";
  return 2;
}
