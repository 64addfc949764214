/*
 * Each test gets its own temporary root, emptied before and after the test, with the config's
 * queue and store folders under it. The handler is built from cfg_ on first call. Its logger
 * appends every text to a mutex-guarded string, which logged() returns a copy of.
 */
#pragma once
// Test fixture: a queue and a store folder under a fresh temporary root, and a handler over them.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "parcelo/parcelo.h"

namespace parcelo::testing {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UploadFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus suite and test names keep concurrently running test processes and
    // different tests from sharing a root.
    root_ = std::filesystem::temp_directory_path() /
            ("parcelo-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that ended before TearDown.
    std::filesystem::remove_all(root_);
    cfg_ = std::make_shared<Config>();
    cfg_->Queue = (root_ / "queue").string();
    cfg_->Store = (root_ / "store").string();
    cfg_->Limit = 1048576;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Made on first use, so a test can change the configuration before.
  Handler& handler() {
    if (!h_) {
      auto [h, err] = NewHandler(cfg_);
      EXPECT_EQ(err, nullptr);
      h_ = h;
      // Guarded by log_mu_ so that logged() can copy the text while the handler may still be
      // logging.
      h_->WithLogger([this](std::string_view text, const base::Values&) {
        std::lock_guard lk(log_mu_);
        logged_ += text;
      });
    }
    return *h_;
  }

  std::string logged() {
    std::lock_guard lk(log_mu_);
    return logged_;
  }

  std::filesystem::path queue(const std::string& token) const { return root_ / "queue" / token; }
  std::filesystem::path store() const { return root_ / "store"; }

  std::filesystem::path root_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<Handler> h_;

 private:
  std::mutex log_mu_;
  std::string logged_;
};

}  // namespace parcelo::testing
