// The client of the phone-number one-click service.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <memory>

#include "base/b64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/timefmt.h"
#include "guardo/guardo.h"
#include "usermgr/outside/delivery.h"
#include "usermgr/outside/outside.h"

namespace usermgr::outside {
namespace {

using Json = nlohmann::ordered_json;

// Appended to svc.endpoint, which carries no trailing "/", so the request goes to endpoint + this
// path exactly.
constexpr const char* kMobPath = "/auth/auth/sdkClientFreeLogin";
// The deadline is counted on the steady clock from when the request is built, so a change of
// wall-clock time neither stretches nor cuts it.
constexpr auto kMobTimeout = std::chrono::seconds(9);

// Single DES lives in OpenSSL's legacy provider. It is loaded into a library context of our
// own, so the rest of the process keeps the default context untouched.
class DesCbc {
 public:
  // Any failing step leaves cipher_ null, so cipher() reports the cipher as unavailable instead of
  // throwing. The cipher is fetched only when both providers loaded into this private context.
  DesCbc() {
    ctx_ = OSSL_LIB_CTX_new();
    if (!ctx_) return;
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    if (legacy_ && default_) cipher_ = EVP_CIPHER_fetch(ctx_, "DES-CBC", nullptr);
  }
  // Frees in reverse order of creation: the cipher, then the providers, then the context. The
  // OpenSSL free functions accept null, so a half-built object is torn down the same way.
  ~DesCbc() {
    EVP_CIPHER_free(cipher_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  // A copy would free the same context and providers twice.
  DesCbc(const DesCbc&) = delete;
  DesCbc& operator=(const DesCbc&) = delete;

  // Null when the legacy provider could not be loaded.
  const EVP_CIPHER* cipher() const { return cipher_; }

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
};

// The function-local static is built once, on the first call, and C++ makes that first build
// thread-safe. A failed provider load is never retried, so a null result stays null for the life
// of the process.
const EVP_CIPHER* desCbc() {
  static const DesCbc des;
  return des.cipher();
}

// The phone as the service wrote it: decimal digits only (a sign or blanks are refused).
int64_t parsePhone(const std::string& phone) {
  // An empty string starts as false, and any non-digit keeps it false. For example
  // "+8613800138000" fails at '+', with the same wording ParseInt uses.
  bool digits = !phone.empty();
  for (char c : phone) digits = digits && c >= '0' && c <= '9';
  if (!digits) guardo::Raise(base::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", {phone}));
  // Digits alone can still overflow 64 bits. A 20-digit text gets here and is raised through the
  // returned error.
  auto [n, err] = base::ParseInt(phone, 10, 64);
  guardo::Assert(err);
  return n;
}

// Runs in this order: sign, POST, HTTP status, service status, Base64, key and IV checks, DES,
// result fields, phone. Because of this order a service refusal is reported before any bad key or
// IV.
int64_t confirm(const MobService& svc, const std::string& opToken, const std::string& op, const std::string& token) {
  std::map<std::string, std::string> params = {{"appkey", svc.appkey},
                                               {"opToken", opToken},
                                               {"operator", op},
                                               {"timestamp", std::to_string(base::Time::Now().UnixMilli())},
                                               {"token", token}};
  // Signed before "sign" is inserted, so the signature never covers itself. In the sorted map
  // "sign" then lands between "operator" and "timestamp" in the body.
  params["sign"] = mob::Sign(params, svc.secret);
  Json body = Json::object();
  for (const auto& [k, v] : params) body[k] = v;  // std::map: the members in ascending order
  base::json::WriteOptions wo;
  wo.trailing_newline = true;

  base::http::ClientRequest req("POST", svc.endpoint + kMobPath, base::json::Marshal(body, wo));
  req.deadline = std::chrono::steady_clock::now() + kMobTimeout;
  base::http::ClientResponse resp;
  // A transport failure is raised here. No Content-Type header is set on this request.
  guardo::Assert(detail::OutsideClient().Do(req, resp));
  // A failed status is no confirmation, whatever the body says.
  if (resp.status < 200 || resp.status > 299) guardo::Raise("HTTP/" + resp.status_text);

  std::string error, res, seqid;
  int64_t status = 0;
  // A member the reply lacks keeps its initial value. A missing status stays 0 and is raised as
  // "0/" followed by the error text.
  guardo::Assert(detail::DecodeReply(
      resp.body, "mobReply", {{"error", &error}, {"res", &res}, {"seqid", &seqid}, {"status", &status}}));
  if (status != 200) guardo::Raise(base::Sprintf("%v/%v", {status, error}));

  std::string sealed;
  // An empty res decodes to an empty sealed string, and Decrypt then raises "empty result".
  guardo::Assert(base::b64::StdDecode(res, sealed));
  // Checked only where the key and vector are used: a refusal of the service comes first.
  if (svc.secret.size() < 8) guardo::Raise("mob_secret must hold at least 8 bytes");
  if (svc.iv.size() != 8) guardo::Raise("the DES initialisation vector must be 8 bytes");
  // The DES key is the first 8 bytes of the secret: "mobsecret-1" gives "mobsecre".
  const std::string result = mob::Decrypt(sealed, std::string_view(svc.secret).substr(0, 8), svc.iv);
  std::string phone;
  int64_t is_valid = 0;
  bool valid = false;
  // isValid and valid must both be set. A missing one keeps 0 or false, and the whole decrypted
  // text is raised.
  guardo::Assert(detail::DecodeReply(result, "mobResult", {{"phone", &phone}, {"isValid", &is_valid}, {"valid", &valid}}));
  if (is_valid != 1 || !valid) guardo::Raise(result);
  return parsePhone(phone);
}

}  // namespace

namespace mob {

// std::map yields the keys in byte order, so upper case sorts first: "opToken" comes before
// "operator" because 'T' < 'e'. The values are joined raw, without escaping.
std::string Sign(const std::map<std::string, std::string>& params, const std::string& secret) {
  std::string text;
  for (const auto& [k, v] : params) {
    if (!text.empty()) text += '&';
    text += k + "=" + v;
  }
  text += secret;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 gives 16 bytes, so the hex text has 32 characters.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) guardo::Raise("MD5 failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The checks run in order: sizes, whole blocks, then emptiness. So "12345" fails as not full
// blocks, while an empty input passes 0 % 8 and reaches "empty result".
std::string Decrypt(std::string_view data, std::string_view key, std::string_view iv) {
  if (key.size() != 8 || iv.size() != 8) guardo::Raise("DES key and initialisation vector must be 8 bytes");
  if (data.size() % 8 != 0) guardo::Raise("crypto/cipher: input not full blocks");
  if (data.empty()) guardo::Raise("empty result");
  const EVP_CIPHER* cipher = desCbc();
  if (!cipher) guardo::Raise("DES-CBC is not available (OpenSSL legacy provider not loaded)");

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0;
  // With OpenSSL padding turned off, one update call decrypts every whole block. The output must
  // equal the input length, so no final call is needed.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      n != static_cast<int>(data.size()))
    guardo::Raise("DES-CBC decryption failed");
  // Only the count is checked, against the length. "1234567\x20" has count 32 > 8 and is raised. A
  // count equal to the length leaves an empty result.
  const size_t pad = static_cast<unsigned char>(out.back());
  if (pad > out.size()) guardo::Raise(base::Sprintf("invalid padding count %d", {int64_t(pad)}));
  out.resize(out.size() - pad);
  return out;
}

}  // namespace mob

// Both guardo panics and standard exceptions are raised again with the fixed prefix. A panic that
// carries no error reads "<nil>".
int64_t mobAuth(const MobService& svc, const std::string& opToken, const std::string& op, const std::string& token) {
  try {
    return confirm(svc, opToken, op, token);
  } catch (const guardo::Panic& p) {
    guardo::Raise("袤博：" + (p.error() ? p.error()->Error() : std::string("<nil>")));
  } catch (const std::exception& e) {
    guardo::Raise(std::string("袤博：") + e.what());
  }
}

}  // namespace usermgr::outside
