// The caller's avatar: fetched as an image, set from a file of the upload store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/http/mime.h"
#include "guardo/guardo.h"
#include "restiva/restiva.h"
#include "usermgr/internal.h"
#include "usermgr/usermgr.h"

namespace usermgr {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

restiva::Result handleGetAvatar(restiva::arg::Args& args, base::http::ResponseWriter& w) {
  UserPtr u = GetContextualUser(args);
  const std::string& img = u->Avatar.empty() ? DefaultAvatar() : u->Avatar;
  w.Header().Set("Content-Type", base::http::DetectContentType(img));
  w.WriteHeader(200);
  (void)w.Write(img);
  return restiva::Result();
}

// One file name directly inside the store: no separator, no "." or "..", no NUL.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

restiva::Result handlePostAvatar(restiva::arg::Args& args) {
  const std::string& store = Settings().FileStore;
  Fd dir(store.empty() ? -1 : ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return restiva::Refuse(503, "usermgr: FileStore not properly set");
  const std::string name = restiva::arg::Get<std::string>(args, "img");
  const auto missing = [&] { return restiva::Refuse(404, base::Sprintf("'%s' not found", {name})); };
  if (!plainName(name)) return missing();

  // A link is refused rather than followed: it would reach past the store.
  Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  // At most one byte more than an avatar may hold tells a file that is too large.
  std::string bytes;
  if (static_cast<uint64_t>(st.st_size) <= detail::kAvatarMax) {
    char buf[8192];
    while (bytes.size() <= detail::kAvatarMax) {
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return missing();
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
  }
  if (static_cast<uint64_t>(st.st_size) > detail::kAvatarMax || bytes.size() > detail::kAvatarMax)
    return restiva::Refuse(400, "avatar size exceeded 64K");

  UserPtr u = GetContextualUser(args);
  auto [m, err] = SetUser(u->ID, {"id", u->ID, "avatar", Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()))});
  // A file that is no avatar stays where it is: it may be any upload of the store.
  if (err && IsParseProp(err)) return restiva::Refuse(400, err->Error());
  if (err) guardo::Raise(err);
  // Removed only when the name still holds the file that was read.
  struct stat now {};
  if (::fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino)
    (void)::unlinkat(dir.fd, name.c_str(), 0);
  return restiva::Reply(200);
}

}  // namespace

void ApiAvatar(const std::string& path, const Routers& routers) {
  auto get = restiva::handler::GET(TokenParam())
                 ->WithHelp("获取头像图片")
                 ->WithTags(detail::Tags())
                 ->WithReplySpec(restiva::RawReply(200)->WithMimeType("image/*")->WithHelp("头像图片"))
                 ->WithActions(ValidateToken, [](restiva::arg::Args& a, base::http::ResponseWriter& w, base::http::Request&) {
                   return handleGetAvatar(a, w);
                 });
  auto post = restiva::handler::POST(TokenParam(),
                                     restiva::param::New<std::string>("img")->WithHelp("头像文件名（事先上传）")->IsRequired())
                  ->WithHelp("设置头像")
                  ->WithTags(detail::Tags())
                  ->WithReplySpec(restiva::Reply(404)->WithHelp("图片文件不存在（需事先上传）"),
                                  restiva::Reply(200)->WithHelp("头像设置成功"))
                  ->WithActions(ValidateToken, [](restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) {
                    return handlePostAvatar(a);
                  });
  restiva::Register(restiva::api::New(path)->WithHandlers(get, post), routers);
}

}  // namespace usermgr
