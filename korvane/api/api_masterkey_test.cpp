// The master keys of the identity managers (/api/masterkey).
#include <gtest/gtest.h>

#include "korvane/api/selection_testing.h"

namespace {

using MasterKey = korvane::testing::SelectionTest;

TEST_F(MasterKey, MasterKeysInSlotTextOrder) {
  auto r = hub_->Get("/api/masterkey");
  ASSERT_EQ(r.code(), 200);
  EXPECT_EQ(r.data().dump(), R"({"10":"k10","2":"k2"})");
}

}  // namespace
