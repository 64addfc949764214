/*
 * Checks outside delivery against local fakes: the signed and authenticated requests both SMS
 * providers send and how each reads failures, the time-out against a peer that never answers, the
 * spread of one-time codes, template lookup in a temporary directory, message layout, and SMTP
 * sessions with and without STARTTLS. The fakes record what they accepted, so tests compare the
 * requests themselves, not only the returned error. The delivery time-out and SSL_CERT_FILE are
 * process-wide; the tests that change them set them back when done.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "guardo/guardo.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/sms.h"
#include "tests/fakes/smtp.h"
#include "tests/fakes/testca.h"
#include "usermgr/outside/delivery.h"
#include "usermgr/outside/sms.h"
#include "usermgr/outside/smtp.h"

namespace usermgr::outside {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A null error reads "<nil>", so a success compares as text like any failure.
std::string text(const base::Error& e) { return e ? e->Error() : "<nil>"; }

// The cases show unreserved characters kept, a space as %20 rather than '+', '*' encoded, and a
// multibyte character encoded byte by byte in uppercase hex.
TEST(Aliyun, PercentEncodeIsRfc3986) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"aZ09-_.~", "aZ09-_.~"}, {"a b", "a%20b"}, {"*", "%2A"},   {"+/=", "%2B%2F%3D"},
      {"中", "%E4%B8%AD"},      {"{\"code\":\"1\"}", "%7B%22code%22%3A%221%22%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(aliyun::PercentEncode(c.in), c.want) << c.in;
}

// The default secret matches the fake's; ErrorTable passes another one to make the signature fail.
SmsConfig aliConfig(const std::string& endpoint, const std::string& secret = "s3cret") {
  return {{"provider", "ali"}, {"apikey", "LTAIkey"}, {"secret", secret}, {"signature", "云平台"},
          {"template", "SMS_1"}, {"endpoint", endpoint}};
}

TEST(AliSmsProvider, SendsASignedRequestThatTheServiceAccepts) {
  fakes::AliSms fake("LTAIkey", "s3cret");
  AliSmsProvider p;
  ASSERT_EQ(p.Init(aliConfig(fake.endpoint())), nullptr);
  EXPECT_EQ(p.Name(), "Aliyun");
  ASSERT_EQ(text(p.Send("13800138000", "012345")), "<nil>");
  ASSERT_EQ(text(p.Send("13800138000", "999999")), "<nil>");  // a fresh nonce each time
  auto got = fake.accepted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["PhoneNumbers"], "13800138000");
  EXPECT_EQ(got[0]["SignName"], "云平台");
  EXPECT_EQ(got[0]["TemplateCode"], "SMS_1");
  EXPECT_EQ(got[0]["TemplateParam"], R"({"code":"012345"})");
  // Two sends with the same settings must differ in their nonce.
  EXPECT_NE(got[0]["SignatureNonce"], got[1]["SignatureNonce"]);
}

TEST(AliSmsProvider, ErrorTable) {
  fakes::AliSms fake("LTAIkey", "s3cret");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string secret;
    // Used where the tail of the message comes from the JSON parser and is not fixed here.
    std::string want;  // whole text, or its start when prefix
    bool prefix = false;
  } cases[] = {
      {"bad signature", 200, "", "wrong", "AliSmsProvider: send code SignatureDoesNotMatch to 13800138000 failed "
                                          "(Specified signature is not matched with our calculation.)"},
      {"service refusal", 200, R"({"Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发分钟级流控"})", "s3cret",
       "AliSmsProvider: send code isv.BUSINESS_LIMIT_CONTROL to 13800138000 failed (触发分钟级流控)"},
      {"no Code", 200, R"({"Message":"OK"})", "s3cret",
       R"(AliSmsProvider: invalid reply (missing 'Code'): {"Message":"OK"})"},
      {"not JSON", 200, "<html>ok</html>", "s3cret", "AliSmsProvider: unmarshal response failed: ", true},
      {"failed status", 502, "<html>bad gateway</html>", "s3cret", "AliSmsProvider: http status 502"},
      {"success body on a failed status", 500, R"({"Code":"OK","Message":"OK"})", "s3cret", "AliSmsProvider: http status 500"},
      {"refusal on a failed status", 400, R"({"Code":"isv.MOBILE_NUMBER_ILLEGAL","Message":"非法手机号"})", "s3cret",
       "AliSmsProvider: send code isv.MOBILE_NUMBER_ILLEGAL to 13800138000 failed (非法手机号)"},
  };
  for (const auto& c : cases) {
    if (!c.body.empty()) fake.SetReply(c.status, c.body);
    AliSmsProvider p;
    ASSERT_EQ(p.Init(aliConfig(fake.endpoint(), c.secret)), nullptr);
    std::string got = text(p.Send("13800138000", "123456"));
    if (c.prefix) {
      EXPECT_THAT(got, StartsWith(c.want)) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // No failure text may carry the code being sent.
    EXPECT_THAT(got, ::testing::Not(HasSubstr("123456"))) << c.name;
  }

  AliSmsProvider down;
  // Port 1 on loopback is expected to refuse the connection, which the provider reports as a
  // failed request.
  ASSERT_EQ(down.Init(aliConfig("http://127.0.0.1:1")), nullptr);
  EXPECT_THAT(text(down.Send("13800138000", "123456")), StartsWith("AliSmsProvider: send request failed: "));
}

TEST(SmsProviders, InitRefusesMissingFields) {
  // The AliSmsProvider needs all four fields; erasing any one of them fails Init.
  for (const char* drop : {"apikey", "secret", "signature", "template"}) {
    SmsConfig c = aliConfig("");
    c.erase(drop);
    EXPECT_EQ(text(AliSmsProvider().Init(c)), "AliSmsProvider: missing required config fields") << drop;
  }
  SmsConfig lsm = {{"provider", "lsm"}, {"apikey", "api:key-1"}, {"signature", "sig"}};
  EXPECT_EQ(LsmSmsProvider().Init(lsm), nullptr);  // secret and template unused
  for (const char* drop : {"apikey", "signature"}) {
    SmsConfig c = lsm;
    // Set to empty rather than erased: an empty value counts as missing too.
    c[drop] = "";
    EXPECT_EQ(text(LsmSmsProvider().Init(c)), "LsmSmsProvider: missing required config fields") << drop;
  }
}

SmsConfig lsmConfig(const std::string& endpoint, const std::string& key = "api:key-abc") {
  return {{"provider", "lsm"}, {"apikey", key}, {"signature", "监测网"}, {"endpoint", endpoint}};
}

TEST(LsmSmsProvider, SendsTheMessageWithBasicAuthentication) {
  fakes::LsmSms fake("api:key-abc");
  LsmSmsProvider p;
  ASSERT_EQ(p.Init(lsmConfig(fake.endpoint())), nullptr);
  EXPECT_EQ(p.Name(), "Luosimao");
  ASSERT_EQ(text(p.Send("13800138000", "004711")), "<nil>");
  auto got = fake.accepted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mobile, "13800138000");
  // The message is built from the code and the configured signature, in the service's fixed text.
  EXPECT_EQ(got[0].message, "验证码：004711（5分钟内有效）【监测网】");
  EXPECT_THAT(got[0].content_type, StartsWith("multipart/form-data; boundary="));

  // createReqBody returns the content type and the body; the two calls with equal input must still
  // differ.
  auto [t1, b1] = p.createReqBody("1", "2");
  auto [t2, b2] = p.createReqBody("1", "2");
  EXPECT_NE(t1, t2);  // a random boundary per body
}

TEST(LsmSmsProvider, ErrorTable) {
  fakes::LsmSms fake("api:key-abc");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string key;
    std::string want;
    bool prefix = false;
  } cases[] = {
      {"wrong key", 200, "", "api:key-other", "LsmSmsProvider: send failed (code -10): 验证信息失败"},
      {"too frequent", 200, R"({"error":-42,"msg":"frequency"})", "api:key-abc",
       "LsmSmsProvider: send failed (code -42): 验证码类短信发送频率过快"},
      {"unknown number", 200, R"({"error":-99,"msg":"?"})", "api:key-abc", "LsmSmsProvider: send failed (code -99): 原因未知"},
      {"member case", 200, R"({"ERROR":-20,"Msg":"x"})", "api:key-abc", "LsmSmsProvider: send failed (code -20): 短信余额不足"},
      {"http status", 503, "busy", "api:key-abc", "LsmSmsProvider: http status 503"},
      {"not JSON", 200, "ok", "api:key-abc", "LsmSmsProvider: decode response failed: ", true},
      {"no error member", 200, R"({"msg":"ok"})", "api:key-abc", "LsmSmsProvider: decode response failed: missing member 'error'"},
      {"error not a number", 200, R"({"error":"0"})", "api:key-abc", "LsmSmsProvider: decode response failed: ", true},
      {"msg not a text", 200, R"({"error":0,"msg":7})", "api:key-abc", "LsmSmsProvider: decode response failed: ", true},
  };
  for (const auto& c : cases) {
    if (!c.body.empty()) fake.SetReply(c.status, c.body);
    LsmSmsProvider p;
    ASSERT_EQ(p.Init(lsmConfig(fake.endpoint(), c.key)), nullptr);
    std::string got = text(p.Send("13800138000", "123456"));
    if (c.prefix) {
      EXPECT_THAT(got, StartsWith(c.want)) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  LsmSmsProvider down;
  ASSERT_EQ(down.Init(lsmConfig("http://127.0.0.1:1")), nullptr);
  EXPECT_THAT(text(down.Send("13800138000", "123456")), StartsWith("LsmSmsProvider: send request failed: "));
}

// Both services are given up at the delivery time-out when they accept and never answer.
TEST(SmsProviders, ASilentServiceFailsTheSendAtTheTimeOut) {
  fakes::SilentPeer silent;
  // 200 ms, so a send that waits for the silent peer ends long before the 5 s bound checked below.
  detail::SetDeliveryTimeout(std::chrono::milliseconds(200));
  AliSmsProvider ali;
  ASSERT_EQ(ali.Init(aliConfig("http://" + silent.Addr())), nullptr);
  LsmSmsProvider lsm;
  ASSERT_EQ(lsm.Init(lsmConfig("http://" + silent.Addr())), nullptr);
  // Both providers are driven through their common base, so each must honour the same shared
  // time-out.
  for (SmsProvider* p : std::initializer_list<SmsProvider*>{&ali, &lsm}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(text(p->Send("13800138000", "123456")), HasSubstr("send request failed: ")) << p->Name();
    // Far below the 10 s after which the silent peer hangs up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << p->Name();
  }
  // Put back to the default so later tests see the usual 30 seconds.
  detail::SetDeliveryTimeout(std::chrono::seconds(30));
}

TEST(Codes, SixDigitsWithLeadingZerosKept) {
  std::set<std::string> seen;
  bool low = false;
  // With 2000 draws, missing a leading zero has odds of 0.9^2000, and about 2 repeats are expected
  // among 10^6 codes, so both checks fail only for a broken source.
  for (int i = 0; i < 2000; ++i) {
    std::string c = NewCode();
    ASSERT_EQ(c.size(), 6u) << c;
    ASSERT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
    low |= c[0] == '0';
    seen.insert(c);
  }
  EXPECT_TRUE(low);               // one in ten draws is below 100000
  EXPECT_GT(seen.size(), 1900u);  // no fixed or narrow source
}

class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process and test, so parallel runs and tests never share a directory; leftovers
    // from an earlier run are removed first.
    dir = std::filesystem::temp_directory_path() /
          ("korvane-tpl-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& name, const std::string& content) { std::ofstream(dir / name, std::ios::binary) << content; }
  std::filesystem::path dir;
};

TEST_F(Templates, LanguageThenDefault) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(loadEmailTemplate(dir, "en"), P());  // neither file
  write("email.default", "默认 %s\r\n<p>%s</p>\n\nend");
  // A "\r\n" stays with the subject and blank lines in the body are kept.
  EXPECT_EQ(loadEmailTemplate(dir, "en"), P("默认 %s\r\n", "<p>%s</p>\n\nend"));
  write("email.en", "Code sent %s\n<b>%s</b>");
  EXPECT_EQ(loadEmailTemplate(dir, "en"), P("Code sent %s\n", "<b>%s</b>"));
  // There is no file named exactly "email.zh-Hant", so the default is used.
  EXPECT_EQ(loadEmailTemplate(dir, "zh-Hant"), P("默认 %s\r\n", "<p>%s</p>\n\nend"));
  write("email.zh", "only a subject\n");
  // A file that ends at its only line break gives an empty body.
  EXPECT_EQ(loadEmailTemplate(dir, "zh"), P("only a subject\n", ""));
}

TEST_F(Templates, FileWithoutLineBreakIsRaised) {
  write("email.default", "no line break");
  EXPECT_THROW(loadEmailTemplate(dir, "en"), guardo::Panic);
}

TEST(Mail, MessageLayout) {
  // The subject loses its leading spaces and its line break, header lines end in CRLF, and the
  // body follows the blank line and one more CRLF.
  EXPECT_EQ(BuildMessage("a@x", "b@y", "  Subj 2024\n", "<p>1</p>"),
            "To: b@y\r\nFrom: a@x\r\nSubject: Subj 2024\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n\r\n<p>1</p>");
}

class Smtp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("korvane-smtp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("SSL_CERT_FILE", trusted.WriteCert(dir).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir);
  }
  // An account of the fake at the given host name, with fixed sender and password.
  EmailServer account(const fakes::SmtpServer& s, const std::string& host) {
    return {s.addr(host), "sender@example.com", "secret"};
  }
  fakes::TestCA trusted;
  std::filesystem::path dir;
};

TEST_F(Smtp, LocalServerWithoutTlsGetsTheMessage) {
  fakes::SmtpServer srv;
  SendEmail(account(srv, "127.0.0.1"), "user@example.org", "Code 2024-03-05 14:07:09\n", "<p>004711</p>\n.dot");
  auto s = srv.sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].tls);
  EXPECT_TRUE(s[0].authed);
  EXPECT_EQ(s[0].from, "<sender@example.com>");
  EXPECT_EQ(s[0].to, "<user@example.org>");
  // LF in the body is sent as CRLF and the data ends with a line break; the line starting with a
  // dot arrives unchanged.
  EXPECT_EQ(s[0].data,
            "To: user@example.org\r\nFrom: sender@example.com\r\nSubject: Code 2024-03-05 14:07:09\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n\r\n<p>004711</p>\r\n.dot\r\n");
}

TEST_F(Smtp, StartTlsWithATrustedCertificate) {
  // A certificate from the fixture's own CA, the one SSL_CERT_FILE names.
  auto cert = trusted.Issue();
  fakes::SmtpServer srv({.cert = &cert});
  SendEmail(account(srv, "localhost"), "user@example.org", "s\n", "b");
  auto s = srv.sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].tls);
  EXPECT_TRUE(s[0].authed);
  EXPECT_THAT(s[0].data, HasSubstr("\r\n\r\n\r\nb"));
}

TEST_F(Smtp, UntrustedCertificateNeverReceivesThePassword) {
  fakes::TestCA other;
  // Issued by a second CA that the trust file does not name.
  auto cert = other.Issue();
  fakes::SmtpServer srv({.cert = &cert});
  try {
    SendEmail(account(srv, "localhost"), "user@example.org", "s\n", "b");
    FAIL() << "sent";
  } catch (const guardo::Panic& p) {
    EXPECT_THAT(p.error()->Error(), HasSubstr("failed to verify certificate"));
    // The error must not quote the password.
    EXPECT_THAT(p.error()->Error(), ::testing::Not(HasSubstr("secret")));
  }
  // Whatever sessions the fake saw, none of them got the password or any message data.
  for (const auto& s : srv.sessions()) {
    EXPECT_EQ(s.auth_pass, "");
    EXPECT_EQ(s.data, "");
  }
}

TEST_F(Smtp, Refusals) {
  // Plain SMTP is refused toward this address, so no password may be sent to it.
  fakes::SmtpServer plain_remote({.bind = "127.0.0.2"});  // not a name of the local host
  fakes::SmtpServer no_auth({.offer_auth = false});
  fakes::SmtpServer wrong_pass({.pass = "other"});
  struct Case {
    const char* name;
    EmailServer acc;
    std::string to;
    std::string want;
  } cases[] = {
      {"plain to another host", account(plain_remote, "127.0.0.2"), "u@x", "smtp: unencrypted connection"},
      {"no AUTH offered", account(no_auth, "127.0.0.1"), "u@x", "smtp: server doesn't support AUTH"},
      {"password refused", account(wrong_pass, "127.0.0.1"), "u@x", "smtp: 535 5.7.8 authentication failed"},
      {"recipient with CRLF", account(no_auth, "127.0.0.1"), "u@x\r\nRCPT TO:<v@y>", "smtp: A line must not contain CR or LF"},
      {"sender with LF", {no_auth.addr("127.0.0.1"), "a@x\nb", "p"}, "u@x", "smtp: A line must not contain CR or LF"},
      {"no port", {"127.0.0.1", "a@x", "p"}, "u@x", "smtp: address 127.0.0.1: missing port"},
  };
  for (const auto& c : cases) {
    try {
      SendEmail(c.acc, c.to, "s\n", "b");
      ADD_FAILURE() << c.name << ": sent";
    } catch (const guardo::Panic& p) {
      EXPECT_EQ(p.error()->Error(), c.want) << c.name;
    }
  }
  for (const auto& s : plain_remote.sessions()) EXPECT_EQ(s.auth_pass, "");
  // Only the "no AUTH offered" case reached this server; the line-break cases stopped earlier.
  EXPECT_EQ(no_auth.sessions().size(), 1u);  // the line-break refusals never connected
}

// Each reply must arrive whole within the time-out and within bounds; a server that trickles
// or talks without end is left.
TEST_F(Smtp, SlowOrEndlessRepliesEndTheExchange) {
  // At 40 ms a byte, a 16-byte greeting needs 640 ms, more than the 300 ms time-out below.
  fakes::SmtpServer trickling({.trickle = std::chrono::milliseconds(40)});  // 16 bytes: 640 ms
  // 101 lines go past the bound on a reply, while 100 are still accepted.
  fakes::SmtpServer chatty({.greeting_lines = 101});
  fakes::SmtpServer wordy({.greeting_lines = 100});
  fakes::SilentPeer silent;
  struct Case {
    const char* name;
    std::string server;
    std::string want;
  } cases[] = {
      {"trickled greeting", trickling.addr("127.0.0.1"), "smtp: read: i/o timeout"},
      {"silent server", silent.Addr(), "smtp: read: i/o timeout"},
      {"endless greeting", chatty.addr("127.0.0.1"), "smtp: reply too long"},
      {"long greeting", wordy.addr("127.0.0.1"), "<nil>"},
  };
  for (const auto& c : cases) {
    // The fields are the server, user, password, sender, recipient and the time-out for each step.
    MailEnvelope env{c.server, "sender@example.com", "secret", "sender@example.com", "u@x", std::chrono::milliseconds(300)};
    // SendMail returns its failure instead of raising it, so the outcome is compared as text.
    EXPECT_EQ(text(SendMail(env, "Subject: s\r\n\r\nb")), c.want) << c.name;
  }
}

}  // namespace
}  // namespace usermgr::outside
