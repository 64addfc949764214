#pragma once
// The hub's start-up, step by step, in the order the process brings its subsystems up.
#include <vector>

#include "base/http/server.h"
#include "korvane/api/endpoints.h"

namespace korvane {

struct Config;

// Before the command line is read: endpoints declared, menu modules prepared, prober started.
void initPackage();
// After the configuration: user management with the hub's options, and the hub's two roles.
void startUserManagement();
// The first-administrator dialogue on standard input; returns the exit status.
int firstAdministrator();
// Stores the hub's message table in the translation table "lang" as default texts of "zh_CN";
// texts already there stay as they are. A failure is raised.
void initMessages();
// The background tasks, the endpoints of the other subsystems, CORS, the manifest, the console files.
void startServices();
// Binds the hub's port on all interfaces; nothing is accepted until serve. Called before the hub
// service token is issued, so a second hub on a taken port fails (raised) without ending the
// running hub's session.
base::http::Server& listenHub();
// The start line, then serving until a stop signal; returns the exit status of the orderly stop
// (stopHub).
int serve(base::http::Server& server);

// The endpoint groups, in the order they are registered. The first list is registered while the
// program initialises, before any configuration exists: its groups may read the configuration
// only through ranges produced at their first use. The second is registered by startServices
// on the loaded configuration.
const std::vector<EndpointGroup>& initEndpoints();
const std::vector<EndpointGroup>& serviceEndpoints();

// With a collector configured: the API-call log's sampling and hook, with the logging and
// service sections and the default sampling rate of 1%.
void startApiLog(const Config& c);

// The cross-origin policy of every endpoint without its own, by logging.debug: any origin while
// it is on, else origins on the cors_domains and their subdomains.
void installCORSPolicy(const Config& c);

// The server's limits for the record: time-outs of 60 s, and bodies bounded so that one upload
// request (a chunk, or the whole file when chunks are unbounded) fits with room for its form.
base::http::ServerOptions serverOptions(const Config& c);

}  // namespace korvane
