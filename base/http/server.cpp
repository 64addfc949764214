#include "base/http/server.h"

namespace base::http {
struct Server::Impl {};
Server::Server(std::shared_ptr<Handler>, ServerOptions) : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;
Error Server::Listen(const std::string&) { return NewError("not yet"); }
uint16_t Server::Port() const { return 0; }
Error Server::Start() { return NewError("not yet"); }
Error Server::Serve() { return NewError("not yet"); }
void Server::Shutdown() {}
size_t Server::Connections() const { return 0; }
size_t Server::Workers() const { return 0; }
Error ListenAndServe(const std::string&, std::shared_ptr<Handler>, ServerOptions) { return NewError("not yet"); }
}  // namespace base::http
