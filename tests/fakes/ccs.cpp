#include "tests/fakes/ccs.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/http/io.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"

namespace fakes {

struct FakeCCS::Impl {
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  mutable std::mutex mu;
  std::vector<CCSCall> calls;
  std::map<std::string, Answer> answers;
  std::unique_ptr<base::http::Server> server;

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    CCSCall call{r.method, r.url.path, r.url.raw_query, r.host, r.header, {}};
    (void)base::http::ReadAll(r.Body(), call.body);
    Answer a;
    bool set = false;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      if (auto it = answers.find(call.path); it != answers.end()) {
        a = it->second;
        set = true;
      }
    }
    if (!set) {
      nlohmann::ordered_json header = nlohmann::ordered_json::object();
      for (const auto& [k, v] : call.header) header[k] = v;
      a.content_type = "application/json";
      a.body = nlohmann::ordered_json{{"method", call.method}, {"path", call.path}, {"query", call.raw_query},
                                      {"host", call.host},     {"header", header},  {"body", call.body}}
                   .dump();
    }
    w.Header().Set("Content-Type", a.content_type);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }
};

FakeCCS::FakeCCS() : impl_(std::make_shared<Impl>()) {
  std::shared_ptr<Impl> im = impl_;
  auto h = base::http::MakeHandler([im](base::http::ResponseWriter& w, base::http::Request& r) { im->Serve(w, r); });
  impl_->server = std::make_unique<base::http::Server>(h);
  if (base::Error e = impl_->server->Listen("127.0.0.1:0")) throw std::runtime_error(e->Error());
  if (base::Error e = impl_->server->Start()) throw std::runtime_error(e->Error());
}

FakeCCS::~FakeCCS() { impl_->server->Shutdown(); }

uint16_t FakeCCS::Port() const { return impl_->server->Port(); }
std::string FakeCCS::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::vector<CCSCall> FakeCCS::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t FakeCCS::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls.size();
}

void FakeCCS::SetAnswer(const std::string& path, int status, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = {status, std::move(content_type), std::move(body)};
}

}  // namespace fakes
