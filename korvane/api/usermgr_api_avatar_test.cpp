// The avatar endpoint (GET and POST /api/avatar): the built-in image, and images taken from the
// upload store.
#include <gtest/gtest.h>

#include <filesystem>

#include "korvane/api/endpoints.h"
#include "korvane/api/usermgr_testing.h"
#include "korvane/testing.h"
#include "usermgr/usermgr.h"

namespace {

using korvane::testing::CreateAccount;
using korvane::testing::Form;
using korvane::testing::Response;
using korvane::testing::TokenOf;
using korvane::testing::WriteFile;
namespace fs = std::filesystem;

// An image of exactly size bytes: the eight-byte PNG signature padded with 'x'. Png(65535) and
// Png(65536) sit on the two sides of the endpoint's size limit.
std::string Png(size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

using Avatar = korvane::testing::UserMgrTest;

TEST_F(Avatar, AvatarFromTheUploadStore) {
  const uint64_t id = CreateAccount({"login", "13800138000", "name", "Ann", "passwd", "Secret12"});
  const std::string t = TokenOf(id);
  // The store comes from the running settings. Files are planted in it and beside it, and at the
  // end it is removed to reach the 503 reply.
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
  // The file sits in the store's parent, so '../secret.png' names a real file. Its 404 shows the
  // name is not followed out of the store.
  WriteFile(outside, Png(100));
  // A link inside the store that points at that outside file is answered as not found, not read
  // through.
  fs::create_symlink(outside, store / "link.png");
  // 65536 bytes is one past the largest size taken, so this file reaches the 400 size refusal
  // rather than a 404.
  WriteFile(store / "big.png", Png(65536));
  WriteFile(store / "note.txt", "plain text");
  fs::create_directory(store / "dir.png");
  // Each case pairs an img name with the reply code and message it must get. The checks after the
  // loop show no case moved a file or set the avatar.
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
  // A taken image leaves the store, so posting the same name again below gets 404.
  EXPECT_FALSE(fs::exists(store / "me.png"));
  EXPECT_EQ(usermgr::LoadUser(id)->Avatar, img);
  g = hub_->Get("/api/avatar?t=" + t);
  EXPECT_EQ(g.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(g.body, img);
  EXPECT_EQ(hub_->Post("/api/avatar", Form({{"t", t}, {"img", "me.png"}})).code(), 404);
  auto login = Login("13800138000", "Secret12");
  EXPECT_EQ(login.data()["avatar"], usermgr::encodeAvatar(img));

  // With the store gone, the endpoint answers 503 with a settings message instead of 404. The
  // token comes from the login above, since a new login ends the session t belonged to.
  fs::remove_all(store);
  auto gone = hub_->Post("/api/avatar", Form({{"t", login.data()["token"]}, {"img", "me.png"}}));
  EXPECT_EQ(gone.code(), 503);
  EXPECT_EQ(gone.mesg(), "usermgr: FileStore not properly set");
  // remove_all(store) left this file in place, because it lives in the store's parent.
  fs::remove(outside);
}

}  // namespace
