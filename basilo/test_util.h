#pragma once
// Shared pieces of the library's tests: a database of one's own and a capture of reports.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "guardo/guardo.h"
#include "sqlino/testing.h"

namespace basilo::testing {

// Collects what guardo reports.
class Reports : public guardo::Writer {
 public:
  base::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return nullptr;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

// A fresh database per test; skipped without KORVANE_TEST_DSN.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sqlino::testing::TestDSN()) GTEST_SKIP() << "KORVANE_TEST_DSN is not set";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp_ = std::make_unique<sqlino::testing::TempDatabase>(std::string("basilo_") + info->test_suite_name() + "_" + info->name());
    db_ = tmp_->Open();
  }

  std::unique_ptr<sqlino::testing::TempDatabase> tmp_;
  std::shared_ptr<sqlino::DB> db_;
};

}  // namespace basilo::testing
