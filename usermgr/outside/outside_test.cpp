// The identity-service clients against the fakes of both services.
#include "usermgr/outside/outside.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/b64.h"
#include "base/json.h"
#include "guardo/guardo.h"
#include "tests/fakes/identity.h"

namespace usermgr::outside {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The text of the failure f raises, or "<none>".
template <class F>
std::string failure(F&& f) {
  // Only guardo panics become a text. Any other exception escapes and fails the test.
  try {
    f();
  } catch (const guardo::Panic& p) {
    return p.error()->Error();
  }
  return "<none>";
}

// The map is built out of order on purpose; Sign must sort it. "o<&>" is hashed unescaped.
TEST(MobSign, PairsInByteOrderThenTheSecret) {
  // md5 of "appkey=k1&opToken=o<&>&operator=CMCC&timestamp=1700000000000&token=t1" + "s3cret!"
  EXPECT_EQ(mob::Sign({{"token", "t1"},
                       {"timestamp", "1700000000000"},
                       {"operator", "CMCC"},
                       {"opToken", "o<&>"},
                       {"appkey", "k1"}},
                      "s3cret!"),
            "df862f21a7bbc91e30bb358c8cb6de00");
}

// Lengths 0, 1, 7, 8 and 9 sit on both sides of the 8-byte block edge, so the padding count in the
// last byte varies.
TEST(MobDecrypt, TakesOffThePaddingOfEveryLength) {
  for (std::string plain : {"", "1", "1234567", "12345678", "123456789", "{\"phone\":\"13800138000\"}"}) {
    std::string sealed;
    // "mobsecre" is the first 8 bytes of the fixture's secret "mobsecret-1".
    ASSERT_EQ(base::b64::StdDecode(fakes::FakeMob::Seal(plain, "mobsecre", "00000000"), sealed), nullptr);
    EXPECT_EQ(mob::Decrypt(sealed, "mobsecre", "00000000"), plain) << plain;
  }
}

class Mob : public ::testing::Test {
 protected:
  // "tok1" is the token fails() sends by default.
  Mob() { fake_.AddPhone("tok1", "13800138000"); }
  // The default secret equals the fake's, so its sign check passes. Any other secret makes the
  // fake refuse.
  MobService svc(std::string secret = "mobsecret-1") { return {fake_.Endpoint(), "app1", std::move(secret), "00000000"}; }
  // opToken and operator are fixed; only the token varies between calls.
  std::string fails(const MobService& s, const std::string& token = "tok1") {
    return failure([&] { mobAuth(s, "op-1", "CMCC", token); });
  }

  fakes::FakeMob fake_{"app1", "mobsecret-1"};
};

TEST_F(Mob, ConfirmsTheNumberWithASignedRequest) {
  // The opToken holds HTML characters to check that the body escapes them.
  EXPECT_EQ(mobAuth(svc(), "op<&>", "CUCC", "tok1"), 13800138000LL);
  ASSERT_EQ(fake_.Count(), 1u);
  const auto got = fake_.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/auth/auth/sdkClientFreeLogin");
  EXPECT_FALSE(got.header.Has("Content-Type"));
  // Members in ascending order, texts only, HTML characters escaped, then a line break.
  const std::regex shape(
      R"(\{"appkey":"app1","opToken":"op\\u003c\\u0026\\u003e","operator":"CUCC","sign":"[0-9a-f]{32}",)"
      R"("timestamp":"[0-9]{13}","token":"tok1"\}\n)");
  EXPECT_TRUE(std::regex_match(got.body, shape)) << got.body;
  // Zero bad signs means the fake accepted the signature.
  EXPECT_EQ(fake_.BadSigns(), 0);
}

TEST_F(Mob, TheInitialisationVectorIsASetting) {
  // The reply only decrypts when svc.iv equals the fake's vector.
  fakes::FakeMob other("app1", "mobsecret-1", "12345678");
  other.AddPhone("tok1", "13900000001");
  EXPECT_EQ(mobAuth({other.Endpoint(), "app1", "mobsecret-1", "12345678"}, "op", "CMCC", "tok1"), 13900000001LL);
}

TEST_F(Mob, Failures) {
  const std::string key = "mobsecre";
  struct Case {
    const char* name;
    std::function<void(fakes::FakeMob&)> setup;
    // prefix is used where the end of the text comes from JSON parser details.
    std::string want;  // the whole text, or its start when prefix
    bool prefix = false;
  } cases[] = {
      {"invalid result", [](auto& f) { f.SetResult(R"({"phone":"13800138000","isValid":1,"valid":false})"); },
       R"(袤博：{"phone":"13800138000","isValid":1,"valid":false})"},
      {"phone with a sign", [](auto& f) { f.SetResult(R"({"phone":"+8613800138000","isValid":1,"valid":true})"); },
       R"(袤博：strconv.ParseInt: parsing "+8613800138000": invalid syntax)"},
      {"phone with blanks", [](auto& f) { f.SetResult(R"({"phone":" 13800138000","isValid":1,"valid":true})"); },
       R"(袤博：strconv.ParseInt: parsing " 13800138000": invalid syntax)"},
      {"result of another type", [](auto& f) { f.SetResult(R"({"phone":13800138000,"isValid":1,"valid":true})"); },
       "袤博：json: cannot unmarshal number into Go struct field mobResult.phone of type string"},
      {"result not JSON", [](auto& f) { f.SetResult("phone=1"); }, "袤博：invalid character 'p'", true},
      {"res not Base64", [](auto& f) { f.SetRes("@@@@"); }, "袤博：illegal base64 data at input byte 0"},
      {"res not whole blocks", [](auto& f) { f.SetRes(base::b64::StdEncode("12345")); },
       "袤博：crypto/cipher: input not full blocks"},
      {"res empty", [](auto& f) { f.SetRes(""); }, "袤博：empty result"},
      {"padding count beyond the data",
       [&](auto& f) { f.SetRes(fakes::FakeMob::Seal(std::string("1234567\x20", 8), key, "00000000", false)); },
       "袤博：invalid padding count 32"},
      {"reply not JSON", [](auto& f) { f.SetAnswer({.body = "<html>ok</html>"}); },
       "袤博：invalid character '<' looking for beginning of value"},
      {"failed status", [](auto& f) { f.SetAnswer({.status = 502, .body = "<html>bad gateway</html>"}); },
       "袤博：HTTP/502 Bad Gateway"},
      {"success body on a failed status",
       [&](auto& f) {
         // A body that reads as success on status 500 shows the HTTP check runs before decoding.
         const std::string res = fakes::FakeMob::Seal(R"({"phone":"13800138000","isValid":1,"valid":true})", key, "00000000");
         f.SetAnswer({.status = 500, .body = R"({"status":200,"res":")" + res + R"(","seqid":"1"})"});
       },
       "袤博：HTTP/500 Internal Server Error"},
      {"status of another type", [](auto& f) { f.SetAnswer({.body = R"({"status":"200","res":""})"}); },
       "袤博：json: cannot unmarshal string into Go struct field mobReply.status of type int"},
      {"refusal", [](auto& f) { f.SetAnswer({.body = R"({"status":403,"error":"x"})"}); }, "袤博：403/x"},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps one setup from leaking into the next.
    fakes::FakeMob f("app1", "mobsecret-1");
    f.AddPhone("tok1", "13800138000");
    c.setup(f);
    // The service settings are correct, so only the setup causes the failure.
    const std::string got = fails({f.Endpoint(), "app1", "mobsecret-1", "00000000"});
    if (c.prefix) {
      EXPECT_THAT(got, StartsWith(c.want)) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(Mob, RefusalsOfTheService) {
  // A wrong secret makes the fake see a bad sign, and its counter records it.
  EXPECT_EQ(fails(svc("mobsecret-2")), "袤博：400/sign error");
  EXPECT_EQ(fake_.BadSigns(), 1);
  // Unknown appkey.
  EXPECT_EQ(fails({fake_.Endpoint(), "app2", "mobsecret-1", "00000000"}), "袤博：401/appkey error");
  // Unknown token.
  EXPECT_EQ(fails(svc(), "tok-unknown"), "袤博：404/token invalid");
}

TEST_F(Mob, KeyAndVectorAreCheckedWhereTheResultIsDecrypted) {
  // A short secret still signs; the service's refusal is what the caller hears.
  fakes::FakeMob short_secret("app1", "short");
  short_secret.AddPhone("tok1", "13800138000");
  const MobService s{short_secret.Endpoint(), "app1", "short", "00000000"};
  // The refusal arrives first, so the key is never checked.
  EXPECT_EQ(fails(s, "tok-unknown"), "袤博：404/token invalid");
  // Eight bytes of valid Base64 let the reply pass every check up to the key check.
  short_secret.SetRes(base::b64::StdEncode("12345678"));
  EXPECT_EQ(fails(s), "袤博：mob_secret must hold at least 8 bytes");
  // The short secret still signs correctly.
  EXPECT_EQ(short_secret.BadSigns(), 0);

  // A 4-byte IV is hidden by the refusal. With the good token the IV check is reached.
  EXPECT_EQ(fails({fake_.Endpoint(), "app1", "mobsecret-1", "0000"}, "tok-unknown"), "袤博：404/token invalid");
  EXPECT_EQ(fails({fake_.Endpoint(), "app1", "mobsecret-1", "0000"}), "袤博：the DES initialisation vector must be 8 bytes");
}

TEST_F(Mob, TransportFailure) {
  // Port 1 on loopback is expected to refuse, so the text starts with the method and URL.
  EXPECT_THAT(fails({"http://127.0.0.1:1", "app1", "mobsecret-1", "00000000"}),
              StartsWith("袤博：Post \"http://127.0.0.1:1/auth/auth/sdkClientFreeLogin\": "));
}

class WeChat : public ::testing::Test {
 protected:
  WeChat() {
    fake_.AddApp("wxapp", "wxsecret");
    // The fake answers code c1 of wxapp with this identity. Its access token is "at-1".
    fake_.AddCode("wxapp", "c1", "openid-1", "小明", "https://img.example/1.png");
  }
  WxService svc() { return {fake_.Endpoint(), {{"wxapp", "wxsecret"}, {"noSecret", ""}}}; }
  std::string fails(const std::string& appid = "wxapp", const std::string& code = "c1") {
    return failure([&] { wxOAuth(svc(), appid, code); });
  }

  fakes::FakeWeChat fake_;
};

TEST_F(WeChat, ExchangesTheCodeForTheIdentity) {
  const WxIdentity who = wxOAuth(svc(), "wxapp", "c1");
  EXPECT_EQ(who.openid, "openid-1");
  EXPECT_EQ(who.nickname, "小明");
  EXPECT_EQ(who.headimgurl, "https://img.example/1.png");
  const auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/sns/oauth2/access_token");
  EXPECT_EQ(got[0].query, "appid=wxapp&code=c1&grant_type=authorization_code&secret=wxsecret");
  EXPECT_EQ(got[1].path, "/sns/userinfo");
  EXPECT_EQ(got[1].query, "access_token=at-1&openid=openid-1");
  // Reusing c1 after one exchange is refused by the fake.
  EXPECT_EQ(fails(), "40029 invalid code");  // a code is good for one exchange
}

TEST_F(WeChat, Failures) {
  EXPECT_EQ(fails("nope"), "AppID 'nope'未定义");
  EXPECT_EQ(fails("noSecret"), "AppID 'noSecret'未定义");
  // Both refusals happen before any request reaches the fake.
  EXPECT_EQ(fake_.Count(), 0u);

  fake_.AddApp("wxapp2", "other");
  // wxapp2's secret differs from the fake's, so the first exchange is refused.
  EXPECT_EQ(failure([&] { wxOAuth({fake_.Endpoint(), {{"wxapp2", "wrong"}}}, "wxapp2", "c1"); }),
            "40125 invalid appsecret");

  struct Case {
    const char* name;
    std::string path;
    fakes::Answer answer;
    std::string want;
  } cases[] = {
      {"second reply refuses", "/sns/userinfo", {.body = R"({"errcode":40003,"errmsg":"invalid openid"})"},
       "40003 invalid openid"},
      {"HTTP failure whatever the body", "/sns/oauth2/access_token", {.status = 502, .body = R"({"errcode":0})"},
       "HTTP/502 Bad Gateway"},
      {"not JSON", "/sns/userinfo", {.body = "<xml/>"}, "invalid character '<' looking for beginning of value"},
      {"errcode of another type", "/sns/oauth2/access_token", {.body = R"({"errcode":"0"})"},
       "json: cannot unmarshal string into Go struct field wxReply.errcode of type int"},
      {"no openid", "/sns/userinfo", {.body = R"({"nickname":"x"})"}, "WeChat user information without openid"},
  };
  for (const auto& c : cases) {
    fakes::FakeWeChat f;
    f.AddApp("wxapp", "wxsecret");
    f.AddCode("wxapp", "c1", "openid-1", "n", "a");
    // Overrides the answer for one path only; the other path behaves normally.
    f.SetAnswer(c.path, c.answer);
    EXPECT_EQ(failure([&] { wxOAuth({f.Endpoint(), {{"wxapp", "wxsecret"}}}, "wxapp", "c1"); }), c.want) << c.name;
  }
}

TEST_F(WeChat, TransportFailureDoesNotShowTheSecret) {
  // The secret travels in the query of the first URL; the test checks the error text keeps it out.
  const std::string got = failure([&] { wxOAuth({"http://127.0.0.1:1", {{"wxapp", "wxsecret"}}}, "wxapp", "c1"); });
  EXPECT_THAT(got, StartsWith("Get \"http://127.0.0.1:1/sns/oauth2/access_token\": "));
  EXPECT_THAT(got, Not(HasSubstr("wxsecret")));
}

}  // namespace
}  // namespace usermgr::outside
