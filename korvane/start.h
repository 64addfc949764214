#pragma once
// The hub's start-up, step by step, in the order the process brings its subsystems up.

namespace korvane {

// Before the command line is read: endpoints declared, menu modules prepared, prober started.
void initPackage();
// After the configuration: user management with the hub's options, and the hub's two roles.
void startUserManagement();
// The first-administrator dialogue on standard input; returns the exit status.
int firstAdministrator();
// The background tasks, the endpoints of the other subsystems, CORS, the manifest, the console files.
void startServices();
// The start line, then listening; returns only by raising the listen failure.
[[noreturn]] void serve();

}  // namespace korvane
