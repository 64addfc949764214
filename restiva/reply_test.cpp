#include "restiva/reply.h"

#include <string>

#include <gtest/gtest.h>

#include "base/http/recorder.h"
#include "restiva/internal/lang.h"

namespace restiva {
namespace {

std::string Sent(const ReplyPtr& r) {
  base::http::ResponseRecorder w;
  r->Emit(w);
  EXPECT_EQ(w.code, 200);
  return w.body;
}

// A refusal's text comes from peers, translations and failures: it must reach the client
// byte for byte, whatever verbs it seems to hold and whatever the reply language.
TEST(Refuse, SendsItsTextAsItIs) {
  const char* const texts[] = {"no caller", "100% %d %s %v", "无有效访问令牌", ""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const ReplyPtr plain = Refuse(403, text);
    EXPECT_FALSE(plain->IsRaw());
    EXPECT_EQ(plain->Code, 403);
    EXPECT_EQ(plain->Mesg(), text);
    const ReplyPtr zh = Refuse(403, text)->WithLocalizer(internal::NewPrinter("zh-Hans"));
    EXPECT_EQ(zh->Mesg(), text);
    EXPECT_EQ(Sent(zh), Sent(plain));
  }
  EXPECT_EQ(Sent(Refuse(404, "100%")), "{\n    \"code\": 404,\n    \"mesg\": \"100%\"\n}\n");
  // The same bytes as the spelled-out form product code used to write.
  EXPECT_EQ(Sent(Refuse(401, "a %s b")), Sent(Reply(401)->WithHelp("%s", {base::Value("a %s b")})));
}

TEST(Refuse, TravelsAsAFailure) {
  const base::Error err = Refuse(409, "taken");
  const ReplyPtr r = AsReply(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 409);
  EXPECT_EQ(r->Mesg(), "taken");
  EXPECT_EQ(AsReply(base::NewError("plain")), nullptr);
}

}  // namespace
}  // namespace restiva
