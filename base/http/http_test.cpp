#include <gtest/gtest.h>

#include "base/http/header.h"

namespace base::http {
namespace {

TEST(Header, CanonicalKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
}

}  // namespace
}  // namespace base::http
