// The phone-number one-click login: the service's client and POST /api/login/mob.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <memory>

#include "base/b64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/delivery.h"
#include "usermgr/internal.h"
#include "usermgr/outside.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

// Appended to the service's endpoint in confirm.
constexpr const char* kMobPath = "/auth/auth/sdkClientFreeLogin";
// Turned into an absolute deadline for the whole POST.
constexpr auto kMobTimeout = std::chrono::seconds(9);

// Single DES lives in OpenSSL's legacy provider. It is loaded into a library context of our
// own, so the rest of the process keeps the default context untouched.
class DesCbc {
 public:
  // Any step that fails leaves cipher_ null. The cipher is fetched only when both providers loaded
  // into this context.
  DesCbc() {
    ctx_ = OSSL_LIB_CTX_new();
    if (!ctx_) return;
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    if (legacy_ && default_) cipher_ = EVP_CIPHER_fetch(ctx_, "DES-CBC", nullptr);
  }
  // Releases in reverse order of acquisition. EVP_CIPHER_free and OSSL_LIB_CTX_free accept null,
  // so a partly built object tears down too.
  ~DesCbc() {
    EVP_CIPHER_free(cipher_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  DesCbc(const DesCbc&) = delete;
  DesCbc& operator=(const DesCbc&) = delete;

  // Null when the legacy provider could not be loaded.
  const EVP_CIPHER* cipher() const { return cipher_; }

 private:
  // Each pointer below is owned by this object and released only in the destructor.
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
};

// A function-local static, so it is built once on first call under C++'s thread-safe
// initialisation, and every Decrypt shares it.
const EVP_CIPHER* desCbc() {
  static const DesCbc des;
  return des.cipher();
}

// ASCII letters only: "cmcc" becomes "CMCC", and other bytes stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The phone as the service wrote it: decimal digits only (a sign or blanks are refused).
int64_t parsePhone(const std::string& phone) {
  // Starts false for an empty text, so "" is refused; "+8613..." is refused at '+'.
  bool digits = !phone.empty();
  for (char c : phone) digits = digits && c >= '0' && c <= '9';
  if (!digits) guardo::Raise(base::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", {phone}));
  // Digits alone can still overflow: a 20-digit number fails here and its error is raised.
  auto [n, err] = base::ParseInt(phone, 10, 64);
  guardo::Assert(err);
  return n;
}

// Asks the service to confirm a login and returns the phone it vouches for. The request is signed
// and posted; the HTTP status, then the reply's own status, must both show success. Its "res" is
// base64 DES-CBC text, decrypted with the secret's first 8 bytes and the 8-byte iv, whose JSON
// must report both validity flags before the phone is parsed.
int64_t confirm(const MobService& svc, const std::string& opToken, const std::string& op, const std::string& token) {
  std::map<std::string, std::string> params = {{"appkey", svc.appkey},
                                               {"opToken", opToken},
                                               {"operator", op},
                                               {"timestamp", std::to_string(detail::NowMillis())},
                                               {"token", token}};
  // Signed over the five fields before "sign" is added, so the signature is not part of its own
  // input.
  params["sign"] = mob::Sign(params, svc.secret);
  Json body = Json::object();
  // The body carries "sign" too, among the others in key order.
  for (const auto& [k, v] : params) body[k] = v;  // std::map: the members in ascending order
  base::json::WriteOptions wo;
  wo.trailing_newline = true;

  base::http::ClientRequest req("POST", svc.endpoint + kMobPath, base::json::Marshal(body, wo));
  req.deadline = std::chrono::steady_clock::now() + kMobTimeout;
  base::http::ClientResponse resp;
  // A transport failure raises here, before any status is read.
  guardo::Assert(detail::OutsideClient().Do(req, resp));
  // A failed status is no confirmation, whatever the body says.
  if (resp.status < 200 || resp.status > 299) guardo::Raise("HTTP/" + resp.status_text);

  std::string error, res, seqid;
  int64_t status = 0;
  guardo::Assert(detail::DecodeReply(
      resp.body, "mobReply", {{"error", &error}, {"res", &res}, {"seqid", &seqid}, {"status", &status}}));
  // The body's status is checked apart from HTTP's; a 200 response can still carry a refusal.
  if (status != 200) guardo::Raise(base::Sprintf("%v/%v", {status, error}));

  std::string sealed;
  guardo::Assert(base::b64::StdDecode(res, sealed));
  // Checked only where the key and vector are used: a refusal of the service comes first.
  if (svc.secret.size() < 8) guardo::Raise("mob_secret must hold at least 8 bytes");
  if (svc.iv.size() != 8) guardo::Raise("the DES initialisation vector must be 8 bytes");
  // Only the first 8 bytes of the secret serve as the DES key.
  const std::string result = mob::Decrypt(sealed, std::string_view(svc.secret).substr(0, 8), svc.iv);
  std::string phone;
  int64_t is_valid = 0;
  bool valid = false;
  guardo::Assert(detail::DecodeReply(result, "mobResult", {{"phone", &phone}, {"isValid", &is_valid}, {"valid", &valid}}));
  // Both flags must agree; the decrypted text becomes the error.
  if (is_valid != 1 || !valid) guardo::Raise(result);
  return parsePhone(phone);
}

restiva::internal::ReplyPtr loginByPhoneNumber(const std::string& opToken, const std::string& op,
                                               const std::string& token, const basilo::Localizer& ll) {
  // The confirmed phone, in decimal, is the account looked up and registered.
  const std::string account = std::to_string(mobAuth(opToken, op, token));
  if (UserPtr u = LoadByAccount(account)) {
    if (u->Status != 0) return detail::Answer(403, ll("um:user_disabled", account));
    return issueToken(*u, ll, account);
  }
  // No account: registration happens only when the options grant a non-zero default role.
  const Role roles = Settings().roles;
  if (uint64_t(roles) == 0) return detail::Answer(404, ll("um:unknown_user"));
  // The name takes the last four digits: "13800138000" gives "用户8000"; a shorter account is used
  // whole.
  const std::string name = "用户" + account.substr(account.size() > 4 ? account.size() - 4 : 0);
  auto [rec, err] = SetUser(0, {"login", account, "name", name, "role", uint64_t(roles)});
  guardo::Assert(err);  // a taken login (a concurrent first login) is its 409 reply
  // The new id, or 0 when the record has none, which then fails the load below.
  UserPtr u = LoadUser(rec.value("id", uint64_t(0)));
  if (!u) guardo::Raise(base::Sprintf("account '%s' was created but cannot be loaded", {account}));
  return issueToken(*u, ll, account);
}

}  // namespace

namespace mob {

// Joins the parameters in map order as k=v with '&', appends the secret with no separator, and
// hex-encodes the MD5. Example: {a:1, b:2} with secret S hashes "a=1&b=2S".
std::string Sign(const std::map<std::string, std::string>& params, const std::string& secret) {
  std::string text;
  for (const auto& [k, v] : params) {
    if (!text.empty()) text += '&';
    text += k + "=" + v;
  }
  text += secret;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) guardo::Raise("MD5 failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Decrypts with OpenSSL padding off, then strips as many trailing bytes as the last byte's value.
// Example: 16 bytes ending in 3 give 13. Only a count larger than the whole text is refused.
std::string Decrypt(std::string_view data, std::string_view key, std::string_view iv) {
  if (key.size() != 8 || iv.size() != 8) guardo::Raise("DES key and initialisation vector must be 8 bytes");
  if (data.size() % 8 != 0) guardo::Raise("crypto/cipher: input not full blocks");
  if (data.empty()) guardo::Raise("empty result");
  const EVP_CIPHER* cipher = desCbc();
  if (!cipher) guardo::Raise("DES-CBC is not available (OpenSSL legacy provider not loaded)");

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0;
  // Any failing step short-circuits to the raise; with padding off, one update must yield every
  // input byte.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      n != static_cast<int>(data.size()))
    guardo::Raise("DES-CBC decryption failed");
  // The data is known non-empty, so back() is valid.
  const size_t pad = static_cast<unsigned char>(out.back());
  if (pad > out.size()) guardo::Raise(base::Sprintf("invalid padding count %d", {int64_t(pad)}));
  out.resize(out.size() - pad);
  return out;
}

}  // namespace mob

// Re-raises any failure with the service's name in front; a panic carrying no error reads "<nil>".
int64_t mobAuth(const MobService& svc, const std::string& opToken, const std::string& op, const std::string& token) {
  try {
    return confirm(svc, opToken, op, token);
  } catch (const guardo::Panic& p) {
    guardo::Raise("袤博：" + (p.error() ? p.error()->Error() : std::string("<nil>")));
  } catch (const std::exception& e) {
    guardo::Raise(std::string("袤博：") + e.what());
  }
}

// Uses the service settings from the options record.
int64_t mobAuth(const std::string& opToken, const std::string& op, const std::string& token) {
  return mobAuth(MobSettings(), opToken, op, token);
}

// Registers POST at path. The operator must be one of the three carrier codes and is upper-cased
// before use; the reply is the login reply, or 404 when the phone has no account and none may be
// made.
void ApiLoginMob(const std::string& path, const Routers& routers) {
  using restiva::param::New;
  auto h = restiva::handler::New("POST")
               ->WithParams(New<std::string>("token")->WithHelp("客户端token")->IsRequired(),
                            New<std::string>("opToken")->WithHelp("运营商token")->IsRequired(),
                            New<std::string>("operator")
                                ->WithHelp("运营商标识")
                                ->IsRequired()
                                ->WithCheckers({restiva::param::TextIsOneOf({"CMCC", "CUCC", "CTCC"})
                                                    ->WithHelp("必须是CMCC，CUCC或CTCC")}))
               ->WithHelp("袤博本机认证获取访问令牌")
               ->WithTags(detail::Tags())
               ->WithReplySpec(restiva::Reply(404)->WithHelp("用户不存在（且不能自动注册）"),
                               restiva::Reply(200)->WithHelp("登录成功")->WithData(detail::LoginReplyExample()))
               ->WithActions([](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request& r) {
                 // The operator comes second and the client token last, matching
                 // loginByPhoneNumber's parameters.
                 return restiva::Result(loginByPhoneNumber(restiva::arg::Get<std::string>(a, "opToken"),
                                                           upper(restiva::arg::Get<std::string>(a, "operator")),
                                                           restiva::arg::Get<std::string>(a, "token"),
                                                           detail::RequestLocalizer(r)));
               });
  // Registers the single handler on every router given.
  restiva::Register(restiva::api::New(path)->WithHandlers(h), routers);
}

}  // namespace usermgr
