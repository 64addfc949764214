#pragma once
// One-time codes and their e-mail templates, and what every connection to an outside
// delivery service shares.
#include <chrono>
#include <ctime>
#include <string>
#include <utility>

#include "base/http/client.h"

namespace usermgr::outside {

// Six decimal digits drawn uniformly from the secure random source ("%06d"). Raises when the
// source fails.
std::string NewCode();

// The subject and body templates of "email.<lang>" in dir, else of "email.default"; both empty
// when neither file exists. The subject is the first line with its line break, the body the
// rest byte for byte. A file without a line break, or one that can't be read, is raised. Read
// anew on every call.
std::pair<std::string, std::string> loadEmailTemplate(const std::string& dir, const std::string& lang);

// The time of sending as the subject shows it: local time, "2024-03-05 14:07:09".
std::string SendTimeText(std::time_t t);

namespace detail {
// The time-out of each call to an SMS service and of each step of a mail exchange (the
// connect, the handshake, each command, each whole reply): 30 seconds. Tests shorten it.
std::chrono::milliseconds DeliveryTimeout();
void SetDeliveryTimeout(std::chrono::milliseconds timeout);
// The file of authorities to trust instead of the system's: SSL_CERT_FILE, or empty.
std::string TrustFile();
// The HTTP client of the SMS services (trusting TrustFile() when set).
base::http::Client& OutsideClient();
}  // namespace detail

}  // namespace usermgr::outside
