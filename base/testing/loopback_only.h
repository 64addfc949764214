#pragma once
// Every test binary links this guard: whatever the code under test does, the process reaches
// nothing beyond this host's loopback. What it refuses is recorded and fails the running test:
// - connect, and sendto, sendmsg and sendmmsg naming an address, to an address outside loopback
//   (a local socket passes) fail with ENETUNREACH; a batch of sendmmsg with one such message
//   sends none.
// - A forward lookup (getaddrinfo, gethostbyname, gethostbyname2 and their _r forms) asks no
//   resolver: a loopback name ("localhost", "*.localhost") gives the loopback address, a number
//   itself (in its plain form, so "0x7f.1" asks no resolver either), and any other name fails as not found (EAI_NONAME, HOST_NOT_FOUND). getaddrinfo_a
//   takes numbers only; a list with any other name fails whole with EAI_SYSTEM (ENETUNREACH).
// - A reverse lookup (gethostbyaddr and its _r form, getnameinfo without NI_NUMERICHOST) fails as
//   not found for every address, loopback included: the hosts file may not hold it.
// - The resolver's queries (res_query, res_search, res_querydomain, res_send and their res_n
//   forms) always go to a name server: they fail with -1 and HOST_NOT_FOUND.
// The C library's own calls among these functions do not pass through the guard, which is why
// each entry point is replaced.
#include <string>
#include <vector>

namespace base::testing {

// Whether the guard stands between this process's libraries and the C library for each of the
// calls above: false when the binary was linked without it, and then a test that relies on it
// must fail.
bool LoopbackOnly();

// The attempts refused since the last TakeOutsideAttempts, in order, each the call's name and
// what it named: "connect 10.0.0.1:80", "sendto [fd00::1]:53", "getaddrinfo example.com",
// "gethostbyaddr 10.0.0.1", "res_query example.com". Taking them also clears them.
std::vector<std::string> TakeOutsideAttempts();

// While one lives, refused attempts are only recorded, for a test that makes them on purpose
// (it then takes them and checks them).
class ExpectOutsideAttempts {
 public:
  ExpectOutsideAttempts();
  ~ExpectOutsideAttempts();
  ExpectOutsideAttempts(const ExpectOutsideAttempts&) = delete;
  ExpectOutsideAttempts& operator=(const ExpectOutsideAttempts&) = delete;
};

}  // namespace base::testing
