#pragma once
// Every test binary links this guard: whatever the code under test does, the process reaches
// nothing beyond this host's loopback. A connect, or a datagram sent to a given address, whose
// address is outside loopback (and not a local socket) fails with ENETUNREACH. No name reaches the
// resolver: a loopback name ("localhost", "*.localhost") gives the loopback address, a numeric
// address itself, and any other name fails with EAI_NONAME. Each refused attempt is recorded and
// fails the running test.
#include <string>
#include <vector>

namespace base::testing {

// Whether the guard stands between this process's libraries and the C library: false when the
// binary was linked without it, and then a test that relies on it must fail.
bool LoopbackOnly();

// The attempts refused since the last TakeOutsideAttempts, in order: "connect 10.0.0.1:80",
// "sendto [fd00::1]:53", "lookup example.com". Taking them also clears them.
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
