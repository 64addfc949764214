// The self-service account endpoints on an in-process hub: own name and password, passwords
// set with a one-time code, the avatar, and registration. Codes go out through the fake SMS
// service and the fake mail server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvane/endpoints.h"
#include "korvane/start.h"
#include "korvane/testing.h"
#include "tallyx/tallyx.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/sms.h"
#include "tests/fakes/smtp.h"
#include "usermgr/basilo/role.h"
#include "usermgr/otp.h"
#include "usermgr/outside/avatar_fetch.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::Form;
using korvane::testing::Hub;
using korvane::testing::Json;
using korvane::testing::Response;
namespace fs = std::filesystem;

// Returns size bytes that open with the 8-byte PNG signature and are padded with 'x', so a test
// controls the exact length of something that passes as a PNG: Png(65535) is the largest avatar
// accepted and Png(65536) is refused as over 64K. A size under 8 cuts the signature short, because
// resize truncates.
std::string Png(size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

// Binary mode keeps the signature's \r\n and \x1a bytes unchanged. The temporary stream closes at
// the end of the statement, so the file is complete before the next line uses it. An existing file
// is overwritten.
void WriteFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }


// Each test gets a fresh hub with user management started and its endpoints served. One-time codes
// go out through the fake LSM SMS service and the fake SMTP server, and the e-mail code text comes
// from a per-process template directory that TearDown removes.
class SelfService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a test database the hub cannot start, so the whole test is skipped instead of
    // failing.
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing one template directory.
    tpl_ = std::filesystem::temp_directory_path() / ("korvane-account-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tpl_);
    // EmailCode finds the code by the "<p>code: " marker written here, so this text and that
    // helper must change together.
    std::ofstream(tpl_ / "email.default") << "Your code (%s)\n<p>code: %s</p>";
    // Yaml() reads tpl_ and the fakes' addresses. tpl_ is set on the lines above, and lsm_ and
    // smtp_ are already listening because they are members built before SetUp runs.
    hub_ = std::make_unique<Hub>(Yaml());
    // User management is started before its endpoints are served, so the first request finds it
    // running.
    korvane::startUserManagement();
    hub_->Serve({korvane::registerUserManagement});
  }
  void TearDown() override { std::filesystem::remove_all(tpl_); }

  // Virtual so PrivateHostsClosed can drop allow_private_avatar_hosts. The fakes listen on
  // loopback, so avatar fetches from them need private hosts allowed. The apikey must equal the
  // key lsm_ is built with, or the fake rejects the messages.
  virtual std::string Yaml() {
    return "user_mgr:\n  allow_private_avatar_hosts: true\n  template_dir: " + tpl_.string() +
           "\n  email: {server: \"" + smtp_.addr("127.0.0.1") +
           "\", user: sender@example.com, pass: secret}\n  sms_cfg:\n    morvantide:\n"
           "      - {provider: lsm, apikey: \"api:key-abc\", signature: s, endpoint: \"" +
           lsm_.endpoint() + "\"}\n";
  }

  // SetUser with id 0 creates the account and returns its id from the reply. On an error it
  // returns 0 and records the failure, so later steps fail visibly rather than using a wrong id.
  uint64_t Create(usermgr::Props props) {
    auto [m, err] = usermgr::SetUser(0, props);
    EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
    return m.value("id", uint64_t(0));
  }
  Response Login(const std::string& user, const std::string& pass) {
    return hub_->Post("/api/login", Form({{"user", user}, {"pass", pass}}));
  }
  // Logs in and returns the token, or "" with a recorded failure. Calls made afterwards with ""
  // then fail authentication instead of crashing.
  std::string Token(const std::string& user, const std::string& pass) {
    auto r = Login(user, pass);
    EXPECT_EQ(r.code(), 200) << r.body;
    return r.data().value("token", "");
  }
  Response Auth(const std::string& t) { return hub_->Get("/api/auth?t=" + t); }
  // Asks the hub to send a code, then reads it from the newest message the fake accepted. It
  // returns "" when nothing arrived, so a failed send shows up later as a wrong-code answer.
  std::string SmsCode(const std::string& mobile) {
    auto r = hub_->Post("/api/sendotp", Form({{"mobile", mobile}}));
    EXPECT_EQ(r.code(), 200) << r.body;
    auto got = lsm_.accepted();
    return got.empty() ? "" : fakes::CodeIn(got.back().message);
  }
  // Takes the six characters after the template's marker in the newest SMTP session, which assumes
  // codes are six characters long. It returns "" when no mail or no marker is found.
  std::string EmailCode(const std::string& email) {
    auto r = hub_->Post("/api/sendotp", Form({{"email", email}}));
    EXPECT_EQ(r.code(), 200) << r.body;
    auto s = smtp_.sessions();
    const std::string mark = "<p>code: ";
    const size_t at = s.empty() ? std::string::npos : s.back().data.find(mark);
    return at == std::string::npos ? "" : s.back().data.substr(at + mark.size(), 6);
  }
  // A second live session of the account, as a session of another device would be.
  std::string ExtraSession(uint64_t id) {
    // The session row is written straight into _um_tokens with a fixed id and an expiry one hour
    // ahead, in milliseconds since the epoch. tallyx::New then builds a token for that id and
    // expiry, bypassing login. This way a password change can be seen to end a session other than
    // the caller's.
    const uint64_t sid = 0x1234567;
    const int64_t exp = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                            .count();
    sqlino::Exec(hub_->DB(), "INSERT INTO _um_tokens (id,userid,name,valid) VALUES (?,?,?,?)", sid, id, "", exp);
    return tallyx::New(sid, tallyx::Time(std::chrono::milliseconds(exp)));
  }

  // The key here must match the apikey in Yaml().
  fakes::LsmSms lsm_{"api:key-abc"};
  fakes::SmtpServer smtp_;
  std::filesystem::path tpl_;
  // hub_ is declared last, so it is destroyed first, before the fakes and the template directory
  // it uses.
  std::unique_ptr<Hub> hub_;
};

TEST_F(SelfService, OwnNameAndPassword) {
  const uint64_t id = Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = Token("13800138000", "Secret12");
  auto post = [&](base::http::Values form) {
    form.Add("t", t);
    return hub_->Post("/api/user", form);
  };

  // A name alone needs no old password.
  ASSERT_EQ(post(Form({{"name", "Anna"}})).code(), 200);
  // Changing only the name is checked through the stored account, not just through the reply code.
  EXPECT_EQ(usermgr::LoadUser(id)->Name, "Anna");

  struct Case {
    base::http::Values form;
    int64_t code;
    std::string mesg;
  } cases[] = {
      {Form({}), 400, "no action"},
      {Form({{"pass", "Secret34"}}), 400, "未提供原密码"},
      {Form({{"pass", "abc"}, {"auth", "Secret12"}}), 400, "密码长度必须为6~16个字符"},
      {Form({{"pass", "Secret34"}, {"auth", "Secret13"}}), 403, "用户名/密码不匹配"},
  };
  for (const auto& c : cases) {
    auto r = post(c.form);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.mesg(), c.mesg);
  }
  // No refused case may have changed the stored password, so the original one must still log in.
  EXPECT_EQ(Login("13800138000", "Secret12").code(), 200) << "a refused change changed the password";
}

TEST_F(SelfService, PasswordChangeEndsTheOtherSessionsOnly) {
  const uint64_t id = Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = Token("13800138000", "Secret12");
  const std::string other = ExtraSession(id);
  ASSERT_EQ(Auth(other).code(), 200);

  // Password and name change in one request, with the old password given as "auth".
  auto r = hub_->Post("/api/user", Form({{"t", t}, {"auth", "Secret12"}, {"pass", "Secret34"}, {"name", "Anna"}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(Auth(other).mesg(), "token expired");
  // Only other sessions end. The caller's token keeps working and can still edit the account, as
  // the next line shows.
  EXPECT_EQ(Auth(t).code(), 200) << "the session that changed the password was ended";
  EXPECT_EQ(hub_->Post("/api/user", Form({{"t", t}, {"name", "Anna2"}})).code(), 200);
  EXPECT_EQ(usermgr::LoadUser(id)->Name, "Anna2");
  EXPECT_EQ(Login("13800138000", "Secret12").code(), 403);
  EXPECT_EQ(Login("13800138000", "Secret34").code(), 200);
}

TEST_F(SelfService, PasswordSetWithACode) {
  const uint64_t id = Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = Token("13800138000", "Secret12");
  const std::string other = ExtraSession(id);
  auto setpass = [&](base::http::Values form) { return hub_->Post("/api/setpass", form); };

  // A password that breaks the rules is refused after the code is spent.
  std::string code = SmsCode("13800138000");
  // The weak password is refused only after the code is checked, so the code is already spent: the
  // retry on the next line gets 403 with the same code.
  auto weak = setpass(Form({{"mobile", "13800138000"}, {"otp", code}, {"pass", "abcdefgh"}}));
  EXPECT_EQ(weak.code(), 400) << weak.body;
  EXPECT_EQ(weak.mesg(), "密码必须包含四类字符(数字、大小写字母或其他)中的至少两类");
  auto spent = setpass(Form({{"mobile", "13800138000"}, {"otp", code}, {"pass", "Secret34"}}));
  EXPECT_EQ(spent.code(), 403);
  EXPECT_EQ(spent.mesg(), "验证码错误");
  EXPECT_EQ(setpass(Form({{"otp", "123456"}, {"pass", "Secret34"}})).mesg(), "'mobile' or 'email' is required");

  code = SmsCode("13800138000");
  // Spaces around the mobile and the password are trimmed: "Secret34" logs in afterwards.
  auto ok = setpass(Form({{"mobile", " 13800138000 "}, {"otp", code}, {"pass", " Secret34 "}}));
  ASSERT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(Login("13800138000", "Secret12").code(), 403);
  // Every live session of the account is over.
  EXPECT_EQ(Auth(t).mesg(), "token expired");
  EXPECT_EQ(Auth(other).mesg(), "token expired");
  EXPECT_EQ(Login("13800138000", "Secret34").code(), 200);

  // A proven address that is no account's fails, and changes nothing.
  code = EmailCode("nobody@example.com");
  auto none = setpass(Form({{"email", "nobody@example.com"}, {"otp", code}, {"pass", "Secret56"}}));
  EXPECT_EQ(none.code(), 500) << none.body;
  EXPECT_EQ(usermgr::LoadByAccount("nobody@example.com"), nullptr);
}

TEST_F(SelfService, AvatarFromTheUploadStore) {
  const uint64_t id = Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = Token("13800138000", "Secret12");
  // FileStore is the upload directory that /api/avatar takes images from. It must exist, or the
  // cases below mean nothing.
  const fs::path store = usermgr::Settings().FileStore;
  ASSERT_TRUE(fs::is_directory(store));

  // No image yet: the built-in one.
  auto g = hub_->Get("/api/avatar?t=" + t);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(g.body, usermgr::DefaultAvatar());

  // Files the requests below must leave alone: outside the store, behind a link, too large,
  // no image, no regular file.
  const fs::path outside = store.parent_path() / "secret.png";
  WriteFile(outside, Png(100));
  fs::create_symlink(outside, store / "link.png");
  // 65536 bytes is one over the limit; 65535 is accepted further down.
  WriteFile(store / "big.png", Png(65536));
  WriteFile(store / "note.txt", "plain text");
  fs::create_directory(store / "dir.png");
  struct Case {
    std::string img;
    int64_t code;
    std::string mesg;
  } cases[] = {
      {"../secret.png", 404, "'../secret.png' not found"},
      {"link.png", 404, "'link.png' not found"},
      {"dir.png", 404, "'dir.png' not found"},
      {"missing.png", 404, "'missing.png' not found"},
      {"..", 404, "'..' not found"},
      {"big.png", 400, "avatar size exceeded 64K"},
      {"note.txt", 400, "avatar must be JPEG or PNG"},
  };
  for (const auto& c : cases) {
    auto r = hub_->Post("/api/avatar", Form({{"t", t}, {"img", c.img}}));
    EXPECT_EQ(r.code(), c.code) << c.img << " " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg);
  }
  // Refused requests delete nothing and leave the account's avatar empty.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(store / "link.png"));
  EXPECT_TRUE(fs::exists(store / "big.png"));
  EXPECT_TRUE(fs::exists(store / "note.txt"));
  EXPECT_TRUE(usermgr::LoadUser(id)->Avatar.empty());

  // An image of the largest size the account holds: stored, and gone from the store.
  const std::string img = Png(65535);
  WriteFile(store / "me.png", img);
  auto ok = hub_->Post("/api/avatar", Form({{"t", t}, {"img", "me.png"}}));
  ASSERT_EQ(ok.code(), 200) << ok.body;
  // An accepted image is moved into the account: the store file is gone, so using the same name
  // again answers 404.
  EXPECT_FALSE(fs::exists(store / "me.png"));
  EXPECT_EQ(usermgr::LoadUser(id)->Avatar, img);
  g = hub_->Get("/api/avatar?t=" + t);
  EXPECT_EQ(g.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(g.body, img);
  EXPECT_EQ(hub_->Post("/api/avatar", Form({{"t", t}, {"img", "me.png"}})).code(), 404);
  auto login = Login("13800138000", "Secret12");
  // The login reply carries the avatar in encodeAvatar form rather than as raw bytes.
  EXPECT_EQ(login.data()["avatar"], usermgr::encodeAvatar(img));

  // Once the store directory is deleted the endpoint answers 503. The file outside the store is
  // not under it, so it is removed by hand.
  fs::remove_all(store);
  auto gone = hub_->Post("/api/avatar", Form({{"t", login.data()["token"]}, {"img", "me.png"}}));
  EXPECT_EQ(gone.code(), 503);
  EXPECT_EQ(gone.mesg(), "usermgr: FileStore not properly set");
  fs::remove(outside);
}

TEST_F(SelfService, RegistrationWithACodeLogsIn) {
  const std::string code = SmsCode("13900000000");
  // When a mobile is given the e-mail is ignored; the name and password are trimmed.
  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"email", "ignored@example.com"}, {"otp", code},
                                              {"name", " Neo "}, {"pass", " Secret12 "}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["login"], "13900000000");
  EXPECT_EQ(d["name"], "Neo");
  EXPECT_EQ(d["role"], uint64_t(basilo::RoleCustomer));
  EXPECT_EQ(d["avatar"], usermgr::DefaultAvatarURL());
  ASSERT_EQ(Auth(d["token"]).code(), 200);
  // The uid that /api/auth reports is the account id OR'ed with the role bits, and here the role
  // bits are RoleCustomer.
  EXPECT_EQ(Auth(d["token"]).data()["uid"], std::to_string(uint64_t(basilo::RoleCustomer) | d["id"].get<uint64_t>()));
  EXPECT_EQ(Login("13900000000", "Secret12").code(), 200);
  EXPECT_EQ(usermgr::LoadByAccount("ignored@example.com"), nullptr);

  // An e-mail account without a name is named after the part before "@"; no password is needed.
  auto e = hub_->Post("/api/register", Form({{"email", "zoe@example.com"}, {"otp", EmailCode("zoe@example.com")}}));
  ASSERT_EQ(e.code(), 200) << e.body;
  EXPECT_EQ(e.data()["name"], "zoe");
  EXPECT_EQ(e.data()["login"], "zoe@example.com");
}

TEST_F(SelfService, RegistrationRefusals) {
  Create({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string taken = SmsCode("13800138000");
  const std::string fresh = SmsCode("13700000000");
  struct Case {
    base::http::Values form;
    int64_t code;
    std::string mesg_prefix;
  } cases[] = {
      {Form({{"otp", "123456"}}), 400, "'mobile' or 'email' is required"},
      {Form({{"mobile", "13700000000"}, {"otp", fresh == "000000" ? "000001" : "000000"}}), 403, "验证码错误"},
      {Form({{"mobile", "13800138000"}, {"otp", taken}}), 500, "HTTP/409 "},
      // A good code with a hand-off code nobody gave out: refused, and the code is spent.
      {Form({{"mobile", "13700000000"}, {"otp", fresh}, {"openid", "0badc0de"}}), 403, "无效的OpenID"},
      {Form({{"mobile", "13700000000"}, {"otp", fresh}}), 403, "验证码错误"},
  };
  for (const auto& c : cases) {
    auto r = hub_->Post("/api/register", c.form);
    EXPECT_EQ(r.code(), c.code) << r.body;
    // rfind at position 0 tests whether the message starts with the prefix.
    EXPECT_EQ(r.mesg().rfind(c.mesg_prefix, 0), 0u) << r.mesg();
  }
  EXPECT_EQ(usermgr::LoadByAccount("13700000000"), nullptr);

  // A password that breaks the rules: the account's check refuses it.
  auto weak = hub_->Post("/api/register", Form({{"mobile", "13700000000"}, {"otp", SmsCode("13700000000")}, {"pass", "abc"}}));
  EXPECT_EQ(weak.code(), 400) << weak.body;
  EXPECT_EQ(usermgr::LoadByAccount("13700000000"), nullptr);
}

TEST_F(SelfService, RegistrationClosedKeepsTheCode) {
  // Deleting role 2 leaves DefaultRoles() at 0, as the next line asserts, which closes
  // registration.
  ASSERT_TRUE(basilo::DelRole(2, [] { return std::vector<basilo::Role>{}; }).first);
  ASSERT_EQ(uint64_t(usermgr::DefaultRoles()), 0u);
  const std::string code = SmsCode("13900000000");
  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"otp", code}}));
  EXPECT_EQ(r.code(), 503);
  EXPECT_EQ(r.mesg(), "注册接口未开放");
  // A refused registration leaves the code unspent, so it still verifies afterwards.
  EXPECT_EQ(hub_->Get("/api/vrfyotp?mobile=13900000000&code=" + code).code(), 200);
}

TEST_F(SelfService, RegistrationBindsTheWeChatHandOffAndFetchesTheAvatar) {
  fakes::FakePeer img;
  const std::string png = Png(2000);
  img.SetFor("/a.png", {.body = png, .content_type = "image/png"});
  img.SetFor("/moved", {.status = 302, .content_type = "", .location = "/a.png"});
  // The cache entry maps the hand-off code to "wx-open-1" for 300 seconds, as an issued hand-off
  // would. Registering with openid 1a2b3c4d then binds that value.
  usermgr::detail::CodeCache().Set("openid:1a2b3c4d", std::string("wx-open-1"), std::chrono::seconds(300));

  // The avatar URL redirects once to /a.png, so the fetch must follow the redirect.
  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"otp", SmsCode("13900000000")},
                                              {"openid", "1a2b3c4d"}, {"avatar", img.Url("/moved")}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data()["avatar"], usermgr::encodeAvatar(png));
  // The account can be found by the bound hand-off value, while its login stays the mobile number.
  usermgr::UserPtr u = usermgr::LoadByAccount("wx-open-1");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Login, "13900000000");
  EXPECT_EQ(u->Avatar, png);
}

TEST_F(SelfService, AvatarDownloadsGoOnlyToHttpAndStayWithinTheLimit) {
  fakes::FakePeer img;
  img.SetFor("/big.png", {.body = Png(65536), .content_type = "image/png"});
  img.SetFor("/to-file", {.status = 302, .content_type = "", .location = "file:///etc/passwd"});
  img.SetFor("/loop", {.status = 302, .content_type = "", .location = "/loop"});
  img.SetFor("/ok.png", {.body = Png(500), .content_type = "image/png"});
  for (const std::string& addr : {img.Url("/big.png"), img.Url("/to-file"), img.Url("/loop"), std::string("file:///etc/passwd"),
                                  std::string("ftp://127.0.0.1/a.png")}) {
    // Each address must throw a Panic: a body over 64K, a redirect to file:, a redirect to itself,
    // and schemes other than http.
    EXPECT_THROW(usermgr::getAvatar(addr), guardo::Panic) << addr;
  }
  EXPECT_EQ(usermgr::getAvatar(img.Url("/ok.png")), Png(500));

  // Through the registration an image over the limit is refused as the account's check refuses
  // it, and no account is made; one of 65,535 bytes is taken.
  img.SetFor("/most.png", {.body = Png(65535), .content_type = "image/png"});
  img.SetFor("/huge.png", {.body = Png(300000), .content_type = "image/png"});
  struct Case {
    std::string path, mobile;
    int code;
  } cases[] = {{"/big.png", "13900000001", 400}, {"/huge.png", "13900000002", 400}, {"/most.png", "13900000003", 200}};
  for (const Case& c : cases) {
    auto r = hub_->Post("/api/register", Form({{"mobile", c.mobile}, {"otp", SmsCode(c.mobile)}, {"avatar", img.Url(c.path)}}));
    EXPECT_EQ(r.code(), c.code) << c.path << ": " << r.body;
    if (c.code == 200) {
      EXPECT_EQ(r.data()["avatar"], usermgr::encodeAvatar(Png(65535)));
      continue;
    }
    EXPECT_EQ(r.mesg(), "avatar size exceeded 64K") << c.path;
    EXPECT_EQ(usermgr::LoadByAccount(c.mobile), nullptr) << c.path;
  }
}

class PrivateHostsClosed : public SelfService {
 protected:
  // Only user_mgr is configured: private avatar hosts are not allowed, and no mail or SMS is set
  // up, so tests here call getAvatar directly.
  std::string Yaml() override { return "user_mgr: {}\n"; }
};

// Returns the text of the Panic that getAvatar throws, or "downloaded" when the fetch succeeds.
std::string Refusal(const std::string& addr) {
  try {
    usermgr::getAvatar(addr);
  } catch (const guardo::Panic& p) {
    return p.error()->Error();
  }
  return "downloaded";
}

TEST_F(PrivateHostsClosed, AvatarDownloadsRefuseLoopback) {
  fakes::FakePeer img;
  img.SetFor("/a.png", {.body = Png(500), .content_type = "image/png"});
  for (const std::string& addr :
       {img.Url("/a.png"), "http://localhost:" + std::to_string(img.Port()) + "/a.png",
        "http://[::ffff:127.0.0.1]:" + std::to_string(img.Port()) + "/a.png", "http://2130706433:" + std::to_string(img.Port()) + "/a.png"}) {
    EXPECT_NE(Refusal(addr).find("is not a globally reachable one"), std::string::npos) << addr;
  }
  // A count of zero shows every refusal came before any request reached the fake.
  EXPECT_EQ(img.Count(), 0u);
}

// Every hop is judged: an allowed host (the fake, exempted) that redirects to a refused form
// gets no second request out.
TEST_F(PrivateHostsClosed, AvatarRedirectsToRefusedAddressesStop) {
  fakes::FakePeer img;
  const std::string port = std::to_string(img.Port());
  img.SetFor("/a.png", {.body = Png(500), .content_type = "image/png"});
  usermgr::outside::detail::ExemptAvatarHosts({base::ParseCIDR("127.0.0.1/32").first});
  const std::string refused[] = {
      "http://100.100.100.200/latest/meta-data/", "http://198.18.0.1/", "http://192.0.0.1/", "http://224.0.0.1/",
      "http://240.0.0.1/", "http://10.0.0.1/", "http://169.254.169.254/", "http://127.0.0.2:" + port + "/a.png",
      "http://[::ffff:100.100.100.200]/", "http://[::10.0.0.1]/", "http://[64:ff9b::a9fe:a9fe]/",
      "http://[64:ff9b::7f00:1]:" + port + "/a.png", "http://[2002:a9fe:a9fe::]/", "http://[fec0::1]/",
      "http://[fd00::1]/", "http://[ff02::1]/", "http://[::1]:" + port + "/a.png", "http://[2001:db8::1]/",
  };
  for (const std::string& to : refused) {
    img.SetFor("/moved", {.status = 307, .content_type = "", .location = to});
    // Clear resets the request count, so the expected 1 counts only the first hop, to /moved, and
    // proves the redirect target was never requested.
    img.Clear();
    const std::string got = Refusal(img.Url("/moved"));
    EXPECT_NE(got.find("is not a globally reachable one"), std::string::npos) << to << ": " << got;
    EXPECT_EQ(img.Count(), 1u) << to;
  }
  // The exempted host itself is reached, directly and through its own redirect.
  img.SetFor("/moved", {.status = 307, .content_type = "", .location = "/a.png"});
  EXPECT_EQ(usermgr::getAvatar(img.Url("/moved")), Png(500));
  usermgr::outside::detail::ExemptAvatarHosts({});
}

// An avatar at an IPv6 literal is fetched from that address (private hosts allowed here).
TEST_F(SelfService, AvatarAtAnIPv6LiteralDownloads) {
  base::http::Server img(base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
    w.Header().Set("Content-Type", "image/png");
    (void)w.Write(r.url.path == "/a.png" ? Png(700) : "");
  }));
  // A non-null result from Listen means ::1 cannot be bound, and the test is skipped instead of
  // failing.
  if (img.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(img.Start(), nullptr);
  const std::string url = "http://[::1]:" + std::to_string(img.Port()) + "/a.png";
  EXPECT_EQ(usermgr::getAvatar(url), Png(700));

  fakes::FakePeer hop;
  hop.SetFor("/moved", {.status = 302, .content_type = "", .location = url});
  // The registration reaches the IPv6 server through a redirect from the fake, so a redirect hop
  // to an IPv6 literal is also followed.
  auto r = hub_->Post("/api/register", Form({{"mobile", "13900000000"}, {"otp", SmsCode("13900000000")},
                                              {"avatar", hop.Url("/moved")}}));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(usermgr::LoadByAccount("13900000000")->Avatar, Png(700));
}

}  // namespace
