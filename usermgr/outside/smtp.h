#pragma once
// E-mail over SMTP: STARTTLS whenever the server offers it (the certificate verified for the
// host, against the system's authorities or only SSL_CERT_FILE when set), then PLAIN
// authentication. The credentials go out only over such a TLS connection or to a server on
// the local host; a certificate that fails verification ends the exchange before them.
#include <chrono>
#include <string>

#include "base/error.h"

namespace usermgr::outside {

// The SMTP account that sends e-mail codes.
struct EmailServer {
  std::string server;  // host:port
  std::string user;
  std::string pass;
};

struct MailEnvelope {
  std::string server;  // host:port
  std::string user;    // PLAIN authentication
  std::string pass;
  std::string from;
  std::string to;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // each read, write and the connect
};

// One SMTP exchange delivering msg (line breaks become CRLF, lines starting with "." are
// doubled). A sender or recipient with a line break is refused before connecting.
base::Error SendMail(const MailEnvelope& env, const std::string& msg);

// The HTML message of an e-mail code: To, From, Subject (trimmed), Content-Type, an empty line,
// then one more empty line and the body.
std::string BuildMessage(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body);

// SendEmail of EmailServer: the message to "to" from the account's user; failures are raised.
void SendEmail(const EmailServer& server, const std::string& to, const std::string& subject, const std::string& body);

}  // namespace usermgr::outside
