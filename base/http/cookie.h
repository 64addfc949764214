#pragma once
// Cookies as the "Cookie" request header sends them and "Set-Cookie" sets them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::http {

class Header;

struct Cookie {
  enum class SameSite { Default, Lax, Strict, None };

  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int max_age = 0;  // 0: no Max-Age; < 0: "Max-Age=0" (delete now)
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::Default;

  // The "Set-Cookie" value; "" when the name is invalid.
  std::string String() const;
};

// Cookies of the "Cookie" header lines, in order; malformed pairs are skipped. With a name,
// only the cookies of that name.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter = {});

}  // namespace base::http
