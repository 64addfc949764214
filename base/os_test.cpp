/*
 * Tests PathError text, MkdirAll, ReadFile and base::TempDir against a fresh folder under /tmp
 * that is removed at the end. The process umask, the working folder and TMPDIR are each changed
 * for one check and restored after it.
 */
#include "base/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;

// A unique scratch folder made by mkdtemp and deleted, with all its content, when the object goes
// out of scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/base-os-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place and returns it; the copy into dir_ outlives the
    // local array.
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

TEST(PathError, TextTypeAndErrno) {
  base::Error err = base::NewPathError("open", "/x/y", ENOENT);
  EXPECT_EQ(err->Error(), "open /x/y: no such file or directory");
  EXPECT_EQ(err->TypeName(), "*fs.PathError");
  EXPECT_TRUE(base::IsNotExist(err));
  EXPECT_FALSE(base::IsNotExist(base::NewPathError("open", "/x", EACCES)));
  EXPECT_FALSE(base::IsNotExist(base::NewError("open /x: no such file or directory")));
  EXPECT_FALSE(base::IsNotExist(nullptr));
  EXPECT_EQ(base::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(base::ErrnoText(ENOTDIR), "not a directory");
}

TEST(MkdirAll, CreatesParentsAndAcceptsWhatExists) {
  TempDir d;
  // A fixed mask of 022 makes the 0750 check below independent of the caller's mask, since 0750
  // has no bit that 022 clears.
  mode_t old = ::umask(022);
  // A repeated path, a trailing slash, a doubled slash and a "." part must all succeed on folders
  // that already exist.
  for (std::string rel : {"a/b/c", "a/b/c", "a/b/c/", "x//y/./z", "a"}) {
    EXPECT_EQ(base::MkdirAll(d.path() + "/" + rel, 0750), nullptr) << rel;
    EXPECT_TRUE(fs::is_directory(d.path() + "/" + rel)) << rel;
  }
  ::umask(old);
  EXPECT_EQ(fs::status(d.path() + "/a/b").permissions(), fs::perms(0750));
  // Relative paths are taken from the working folder.
  auto here = fs::current_path();
  fs::current_path(d.path());
  EXPECT_EQ(base::MkdirAll("rel/sub", 0777), nullptr);
  // The working folder belongs to the whole process, so it is set back right after the call.
  fs::current_path(here);
  EXPECT_TRUE(fs::is_directory(d.path() + "/rel/sub"));
}

TEST(MkdirAll, Refusals) {
  TempDir d;
  // A regular file where a folder is expected; the last check shows that no failed call replaced
  // it.
  std::ofstream(d.path() + "/file") << "x";
  struct Case {
    std::string path;
    std::string text;
    int err;
  } cases[] = {
      {d.path() + "/file", "mkdir " + d.path() + "/file: not a directory", ENOTDIR},
      {d.path() + "/file/sub", "mkdir " + d.path() + "/file/sub: not a directory", ENOTDIR},
      {d.path() + "/file/sub/deeper", "mkdir " + d.path() + "/file/sub: not a directory", ENOTDIR},
      {"", "mkdir : no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    base::Error err = base::MkdirAll(c.path, 0777);
    ASSERT_NE(err, nullptr) << c.path;
    EXPECT_EQ(err->Error(), c.text);
    EXPECT_EQ(base::ErrnoOf(err), c.err);
  }
  EXPECT_EQ(std::ifstream(d.path() + "/file").get(), 'x');
}

TEST(ReadFile, WholeContentOrThePathError) {
  TempDir d;
  // Larger than ReadFile's 65536-byte buffer, so at least four reads return data.
  const std::string big(200000, 'x');  // more than one read
  std::ofstream(d.path() + "/big") << big;
  auto [text, err] = base::ReadFile(d.path() + "/big");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(text, big);

  std::tie(text, err) = base::ReadFile(d.path() + "/missing");
  EXPECT_TRUE(base::IsNotExist(err));
  EXPECT_EQ(err->Error(), "open " + d.path() + "/missing: no such file or directory");
  // Opening a folder read-only succeeds, so the failure comes from read, with EISDIR.
  std::tie(text, err) = base::ReadFile(d.path());
  EXPECT_EQ(err->Error(), "read " + d.path() + ": is a directory");
  EXPECT_EQ(base::ErrnoOf(err), EISDIR);
}

// An empty TMPDIR counts as unset, as a shell's "TMPDIR= cmd" means.
TEST(TempDir, TmpdirOrTmp) {
  const char* was = std::getenv("TMPDIR");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = was ? was : "";
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;
  };
  for (const Case& c : {Case{nullptr, "/tmp"}, Case{"", "/tmp"}, Case{"/var/spool/x", "/var/spool/x"}}) {
    if (c.value) {
      ::setenv("TMPDIR", c.value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(base::TempDir(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (was) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
