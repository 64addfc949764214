/*
 * Tests identity key derivation: the CRC-64 check values, a key recomputed with one-shot HMAC
 * calls plus pinned bytes, Load's refusals, and the text and configuration forms of IDManager and
 * Ident. Independent mirrors DeriveKey without a running MAC. Their agreement shows that each
 * appended sum covers the identifier and every draw written before it.
 */
#include "basilo/idmgr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/strconv.h"
#include "basilo/yaml.h"

namespace basilo {
namespace {

// First byte 01 selects slot 1; other IDs are built by replacing these two digits.
const std::string kID = "01112233445566778899aabbccddeeff";

std::string Hex(std::string_view s) { return base::HexEncode(s); }

TEST(IdentityKeys, CRC64ISOCheckValues) {
  EXPECT_EQ(detail::CRC64ISO("123456789"), 0xB90956C775A41001ULL);
  EXPECT_EQ(detail::CRC64ISO(""), 0u);
}

// The key recomputed with one-shot HMACs: sum k covers the identifier and the first k draws.
std::string Independent(const std::string& master, const std::array<uint8_t, 16>& uuid) {
  detail::KeyStream gen(detail::CRC64ISO(master));
  std::string written(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  std::string out;
  while (out.size() < 1024) {
    unsigned char sum[16];
    unsigned int n = 0;
    HMAC(EVP_md5(), master.data(), static_cast<int>(master.size()), reinterpret_cast<const unsigned char*>(written.data()),
         written.size(), sum, &n);
    out.append(reinterpret_cast<const char*>(sum), n);
    // Draws are added after each sum, so the first sum covers only the identifier, in the same
    // order as DeriveKey.
    for (int i = 0; i < 16; ++i) written += static_cast<char>(gen.Next());
  }
  return out;
}

TEST(IdentityKeys, DerivedFromAKnownSeed) {
  IDManager mgr{{1, "0x468ab8e8e44f75d9b302d1baf3d755ad"}, {2, "secret"}};
  auto [id, err] = mgr.Load(kID);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(id.Key().size(), 1024u);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(id.UUID().data()), 16)), kID);
  std::string master;
  // Built byte by byte so the independent computation receives raw bytes rather than hex text.
  for (int i = 0; i < 16; ++i) master += static_cast<char>(i);
  EXPECT_EQ(Hex(id.Key()), Hex(Independent(master, id.UUID())));
  // Pinned: every party deriving identity keys must get these bytes (the last ones depend on
  // the generator's constants).
  EXPECT_EQ(Hex(id.Key().substr(0, 32)), "ec6f589ca1724ca453e9a08efdd64483a1549047d3580e8cf53e977db1a4a18a");
  EXPECT_EQ(Hex(id.Key().substr(992)), "fba960b9c6ee0e9de498368e63aaaa7696934498f6c77a7ede079c6059e58cea");

  // A plain master key stands for its own bytes.
  const std::string other = "02" + kID.substr(2);
  auto [plain, e2] = mgr.Load(other);
  // Slot 2 given as '0x' text; the test expects the same key as the plain master, so both forms
  // reach DeriveKey as the same bytes.
  auto [hexed, e3] = IDManager{{2, "0x736563726574"}}.Load(other);
  ASSERT_EQ(e2, nullptr);
  ASSERT_EQ(e3, nullptr);
  EXPECT_EQ(plain.Key(), hexed.Key());
  EXPECT_NE(plain.Key(), id.Key());
}

TEST(IdentityKeys, Refusals) {
  // Slot 1's hex cannot be decoded, slot 2 is empty and so counts as unknown, and slot 3 is never
  // reached by these IDs.
  IDManager mgr{{1, "0xzz"}, {2, ""}, {3, "k"}};
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"xyz", "IDManager.Load: 'xyz' is not a valid hex string"},
      {"0" + kID, "IDManager.Load: '0" + kID + "' is not a valid hex string"},
      {kID.substr(0, 30), "IDManager.Load: length of ID must be 16 (got 15 bytes)"},
      {kID + "00", "IDManager.Load: length of ID must be 16 (got 17 bytes)"},
      {"07" + kID.substr(2), "unknown UUID slot 7"},
      {"02" + kID.substr(2), "unknown UUID slot 2"},
      {"01" + kID.substr(2), "invalid key for slot 1"},
  };
  // A 33-digit id fails the even-length check before any length check, while 30 digits decode to
  // 15 bytes and 34 digits to 17.
  for (const auto& c : cases) {
    auto [id, err] = mgr.Load(c.id);
    ASSERT_NE(err, nullptr) << c.id;
    EXPECT_EQ(err->Error(), c.want);
    EXPECT_TRUE(id.Key().empty());
  }
  EXPECT_EQ(IDManager{}.Load(kID).second->Error(), "unknown UUID slot 1");  // nothing built in
}

TEST(IdentityKeys, TextFormsAndConfiguration) {
  IDManager mgr{{1, "k"}};
  EXPECT_EQ(mgr.Load(kID).first.String(), kID);
  base::http::Values props;
  props.Add("b", "2");
  props.Add("a", "1 x");
  // Uppercase digits are accepted, but String prints lowercase; properties come out ordered by
  // name and URL-encoded, with the space as '+'.
  auto [id, err] = mgr.Load("01112233445566778899AABBCCDDEEFF", props);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(id.String(), kID + " (a=1+x&b=2)");
  EXPECT_EQ(id.Prop("a"), "1 x");

  IDManager conf;
  // YAML map keys are decoded as slot numbers, while the JSON form orders names as text, so '10'
  // falls between '1' and '2'.
  base::yaml::Decode(YAML::Load("{2: plain, 10: '0x00ff', 1: x}"), &conf);
  EXPECT_EQ(conf.size(), 3u);
  EXPECT_EQ(conf.at(10), "0x00ff");
  EXPECT_EQ(nlohmann::ordered_json(conf).dump(), R"({"1":"x","10":"0x00ff","2":"plain"})");
}

}  // namespace
}  // namespace basilo
