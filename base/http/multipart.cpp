/*
 * Reads and writes multipart/form-data bodies. MultipartReader buffers the underlying reader in
 * buf_ and tracks its place with pos_. NextPart reads lines up to a boundary and parses the part's
 * header; Part::Read then hands out content until the "\r\n--boundary" delimiter through ReadPart.
 * A Part returned by NextPart is valid only until the next NextPart call, which drains and
 * destroys it. ReadForm calls NextPart for every part, keeps values and small files in memory, and
 * appends larger files to one shared file that FileReader later reads back with pread.
 * MultipartWriter builds a whole body in a string.
 */
#include "base/http/multipart.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/http/mime.h"
#include "base/http/internal/body.h"
#include "base/os.h"

namespace base::http {
namespace {

// Bounds each single line and also the whole header of one part: 10 << 20 bytes, that is 10 MiB.
constexpr size_t kMaxHeaderBytes = 10 << 20;
// Once the 1001st boundary line is seen, NextPart fails with TooLarge.
constexpr int kMaxParts = 1000;

// Each call returns the same object, so NextPart can recognise this error by comparing against it.
const Error& UnexpectedEOF() {
  static const Error e = NewError("unexpected EOF");
  return e;
}
const Error& TooLarge() {
  static const Error e = NewError("multipart: message too large");
  return e;
}

// Used for error texts: wraps s in double quotes, puts a backslash before quotes and backslashes,
// and shows CR and LF as \r and \n, so a bad line stays on one line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::shared_ptr<FormFiles> TempFormFiles() {
  // Never destroyed: forms may outlive every static.
  static auto* spool = new internal::Spool(TempDir(), UINT64_MAX, UINT64_MAX);
  // Each caller gets a copy of this one shared pointer, so every form read without a server's
  // spool shares one SpoolFiles.
  static auto* files = new std::shared_ptr<FormFiles>(std::make_shared<internal::SpoolFiles>(*spool, internal::Spool::kBodies));
  return *files;
}

// Shared by every FileHeader that was spilled during one ReadForm call; the descriptor goes back
// to files->Close with its byte count when the last holder is gone.
struct FileHeader::File {
  std::shared_ptr<FormFiles> files;
  int fd = -1;
  int64_t size = 0;  // counted
  ~File() {
    if (fd >= 0) files->Close(fd, size);
  }
  // Passes the current size as the offset, so each write appends. size grows only on success,
  // which keeps it equal to the bytes FormFiles has counted.
  Error Write(std::string_view data) {
    if (Error e = files->Write(fd, size, data)) return e;
    size += static_cast<int64_t>(data.size());
    return nullptr;
  }
};

namespace {

// Reads one file of a form from the form's file, [at, end), each reader at its own offset.
class FileReader : public Reader {
 public:
  // Reads the range [at, at+size) of the shared file; f_ keeps the descriptor open while this
  // reader lives.
  FileReader(std::shared_ptr<const FileHeader::File> f, int64_t at, int64_t size)
      : f_(std::move(f)), at_(at), end_(at + size) {}
  ReadResult Read(std::span<char> buf) override {
    if (at_ >= end_) return {0, ErrEOF()};
    // An empty buffer reports no progress and no error instead of a spurious EOF.
    if (buf.empty()) return {0, nullptr};
    // Clamps the read to what is left: with at_ 100, end_ 150 and a 4096-byte buffer, want is 50.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end_ - at_));
    for (;;) {
      // pread leaves the descriptor's own offset alone, so several readers of one form's file do
      // not disturb each other.
      ssize_t n = ::pread(f_->fd, buf.data(), want, static_cast<off_t>(at_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, NewError(std::string("read: ") + std::strerror(errno))};
      // Zero bytes before end_ means the file holds less than was recorded for this range.
      if (n == 0) return {0, UnexpectedEOF()};  // shorter than was written
      at_ += n;
      return {static_cast<size_t>(n), nullptr};
    }
  }

 private:
  std::shared_ptr<const FileHeader::File> f_;
  int64_t at_;
  const int64_t end_;
};

}  // namespace

// err is always cleared; in-memory content is served from a copy held by a StringReader.
std::unique_ptr<Reader> FileHeader::Open(Error& err) const {
  err = nullptr;
  if (!file_) return std::make_unique<StringReader>(content_);
  return std::make_unique<FileReader>(file_, offset_, size);
}

Error FileHeader::ReadAll(std::string& out) const {
  out.clear();
  Error err;
  auto r = Open(err);
  if (!r) return err;
  return base::http::ReadAll(*r, out);
}

// The flag is set before parsing, so a header that fails to parse is not parsed again on later
// calls.
void Part::ParseDisposition() const {
  if (disposition_parsed_) return;
  disposition_parsed_ = true;
  if (ParseMediaType(header.Get("Content-Disposition"), disposition_, disposition_params_)) {
    // With a parse error the params are dropped, so FormName and FileName then return "".
    disposition_params_.clear();
  }
}

// Gives a name only when the disposition is exactly "form-data"; FileName does not check the
// disposition.
std::string Part::FormName() const {
  ParseDisposition();
  if (disposition_ != "form-data") return {};
  auto it = disposition_params_.find("name");
  return it == disposition_params_.end() ? std::string() : it->second;
}

// Keeps the text after the last '/' once trailing slashes are stripped: "a/b/c.txt" gives "c.txt",
// "dir/" gives "dir", and "/" stays "/".
std::string Part::FileName() const {
  ParseDisposition();
  auto it = disposition_params_.find("filename");
  if (it == disposition_params_.end() || it->second.empty()) return {};
  std::string_view f = it->second;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  size_t slash = f.rfind('/');
  if (slash != std::string_view::npos && f.size() > 1) f.remove_prefix(slash + 1);
  return std::string(f);
}

// mr_ must outlive this part; reading stops at the part's delimiter.
ReadResult Part::Read(std::span<char> buf) { return mr_->ReadPart(buf); }

// boundary_ is matched at the start of lines in NextPart; nl_dash_ is searched for inside part
// content by ReadPart.
MultipartReader::MultipartReader(Reader& r, std::string boundary)
    : r_(r), boundary_("--" + boundary), nl_dash_("\r\n--" + boundary) {}

MultipartReader::~MultipartReader() = default;

// Appends up to 32 KiB to buf_. Before that it drops consumed bytes: all of them when pos_ reached
// the end, or the prefix once more than 64 KiB have been consumed, so buf_ stays bounded.
Error MultipartReader::Fill() {
  // After the end has been reached, every later call reports the stored read error, or EOF.
  if (eof_) return read_err_ ? read_err_ : ErrEOF();
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 32768);
  ReadResult res = r_.Read(std::span<char>(buf_.data() + old, 32768));
  buf_.resize(old + res.n);
  if (res.err) {
    eof_ = true;
    // Only a real failure is kept. A plain EOF just sets eof_.
    if (!IsEOF(res.err)) read_err_ = res.err;
    // Bytes that came with the error are kept and success is returned, so they are consumed first
    // and the error shows on the next call.
    if (res.n == 0) return read_err_ ? read_err_ : ErrEOF();
  }
  return nullptr;
}

// Returns part content up to the next delimiter. Bytes that could begin a delimiter are held back
// until more data decides it. With boundary "xy", buffered "abc\r\n-" hands out only "abc".
ReadResult MultipartReader::ReadPart(std::span<char> buf) {
  if (part_done_) return {0, ErrEOF()};
  if (buf.empty()) return {0, nullptr};
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t safe = 0;      // bytes that are certainly content
    bool at_end = false;  // the boundary follows those bytes
    size_t from = 0;
    for (;;) {
      size_t i = avail.find(nl_dash_, from);
      if (i == std::string_view::npos) {
        // A boundary may start in the last bytes: keep them until more data arrives.
        safe = avail.size() >= nl_dash_.size() ? avail.size() - nl_dash_.size() + 1 : 0;
        // Keep also a lone "\r" or "\r\n-..." prefix at the end.
        for (size_t k = safe; k < avail.size(); ++k) {
          // Stops at the first tail that is a prefix of nl_dash_. For "abc\r\n-" the tails
          // "bc\r\n-" and "c\r\n-" fail and "\r\n-" matches, so safe becomes 3.
          if (nl_dash_.compare(0, avail.size() - k, avail.substr(k)) == 0) break;
          safe = k + 1;
        }
        break;
      }
      // A "\r\n--boundary" inside content is a delimiter only if "--", or blanks and then a line
      // end, follow it; otherwise the search resumes one byte later.
      std::string_view after = avail.substr(i + nl_dash_.size());
      // The boundary counts when "--" or optional blanks and a line end follow it.
      size_t j = 0;
      bool need_more = false, matched = false;
      if (after.size() >= 2 && after.substr(0, 2) == "--") {
        matched = true;
      } else {
        while (j < after.size() && (after[j] == ' ' || after[j] == '\t')) ++j;
        // The tail is still undecided: only blanks, blanks then a lone "\r", or a single "-" that
        // may become "--".
        if (j == after.size() || (after[j] == '\r' && j + 1 == after.size()) || (after.size() < 2 && after == "-"))
          need_more = true;
        else if (after[j] == '\n' || after.substr(j, 2) == "\r\n")
          matched = true;
      }
      if (matched) {
        safe = i;
        at_end = true;
        break;
      }
      // At the end of the input an undecided match is treated as content, because no more bytes
      // can decide it.
      if (need_more && !eof_) {
        safe = i;
        break;
      }
      from = i + 1;
    }
    // Content before a delimiter is handed out first, at most buf.size() bytes per call.
    if (safe > 0) {
      size_t n = std::min(safe, buf.size());
      std::memcpy(buf.data(), avail.data(), n);
      pos_ += n;
      return {n, nullptr};
    }
    if (at_end) {
      // Leaves pos_ on "--boundary", so NextPart reads the delimiter as its next line.
      pos_ += 2;  // the "\r\n" before the boundary belongs to it
      part_done_ = true;
      return {0, ErrEOF()};
    }
    Error e = Fill();
    if (e) {
      // The input ended before any delimiter, so the part is cut short.
      if (IsEOF(e)) return {0, UnexpectedEOF()};
      return {0, e};
    }
  }
}

// Destroys the previous Part, so pointers returned by earlier calls must not be used after this.
Part* MultipartReader::NextPart(Error& err) {
  err = nullptr;
  if (finished_) {
    err = ErrEOF();
    return nullptr;
  }
  // Skips whatever the caller left unread, so the buffer stands at the next delimiter line.
  if (part_ && !part_done_) {
    char sink[8192];
    for (;;) {
      ReadResult res = ReadPart(sink);
      if (res.err) {
        if (!IsEOF(res.err)) {
          err = res.err;
          return nullptr;
        }
        break;
      }
    }
  }
  part_.reset();
  // Reads one line (with its "\n") of at most limit bytes. Each read scans only the bytes it
  // added: a long line is not searched again from its start.
  auto read_line = [&](std::string& line, size_t limit) -> Error {
    size_t scanned = 0;  // bytes after pos_ known to hold no "\n"
    for (;;) {
      size_t nl = buf_.find('\n', pos_ + scanned);
      if (nl != std::string::npos) {
        // A line found but longer than limit fails too, even though it is complete.
        if (nl + 1 - pos_ > limit) return TooLarge();
        line.assign(buf_, pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return nullptr;
      }
      scanned = buf_.size() - pos_;
      // Fails before reading more once over limit bytes hold no line end, so one endless line
      // cannot grow buf_ without bound.
      if (scanned > limit) return TooLarge();
      if (Error e = Fill()) {
        // The partial last line is returned with the error, so a final "--boundary--" lacking a
        // line end can still be recognised.
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return e;
      }
    }
  };
  auto rest_is_eol = [](std::string_view rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return rest == "\r\n" || rest == "\n";
  };
  bool expect_new = false;
  std::string line;
  for (;;) {
    Error e = read_line(line, kMaxHeaderBytes);
    std::string_view lv = line;
    std::string final_b = boundary_ + "--";
    // Example with boundary "xy": "--xy--", "--xy--\r\n" and "--xy-- \n" are all final.
    bool is_final = lv.substr(0, final_b.size()) == final_b &&
                    (lv.size() == final_b.size() || rest_is_eol(lv.substr(final_b.size())));
    if (e) {
      // The body may end right after the closing delimiter with no line end.
      if (IsEOF(e) && is_final) {
        finished_ = true;
        err = ErrEOF();
        return nullptr;
      }
      err = NewError("multipart: NextPart: " + (IsEOF(e) ? std::string("EOF") : e->Error()));
      return nullptr;
    }
    // "--xy--" does not start a part, because "--\r\n" is not blanks and a line end.
    if (lv.substr(0, boundary_.size()) == boundary_ && rest_is_eol(lv.substr(boundary_.size()))) {
      if (++parts_ > kMaxParts) {
        err = TooLarge();
        return nullptr;
      }
      auto p = std::unique_ptr<Part>(new Part(this));
      // The whole header of a part, its lines together, stays within kMaxHeaderBytes.
      size_t header_bytes = 0;
      std::string last_key;
      for (;;) {
        std::string h;
        // Each header line may use only what earlier lines left of kMaxHeaderBytes.
        if (Error he = read_line(h, kMaxHeaderBytes - header_bytes)) {
          // TooLarge passes through unchanged; other errors are wrapped with the NextPart prefix.
          err = he == TooLarge() ? he : NewError("multipart: NextPart: " + (IsEOF(he) ? std::string("EOF") : he->Error()));
          return nullptr;
        }
        header_bytes += h.size();
        while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
        if (h.empty()) break;
        // A line that starts with a blank is a folded continuation: it is joined to the last value
        // of the previous key with one space.
        if ((h.front() == ' ' || h.front() == '\t') && !last_key.empty()) {
          size_t vb = h.find_first_not_of(" \t");
          if (vb == std::string::npos) {  // a folded line of blanks continues nothing
            err = std::make_shared<BadRequestError>("malformed MIME header: blank continuation line");
            return nullptr;
          }
          auto& vals = p->header.fields()[last_key];
          if (!vals.empty()) vals.back() += " " + h.substr(vb);
          continue;
        }
        size_t colon = h.find(':');
        // A missing colon or an empty key is the client's fault, so it is reported as a
        // BadRequestError.
        if (colon == std::string::npos || colon == 0) {
          err = std::make_shared<BadRequestError>("malformed MIME header line: " + h);
          return nullptr;
        }
        // Repeated keys keep every value in order; values lose their surrounding blanks.
        std::string key = CanonicalHeaderKey(h.substr(0, colon));
        size_t vb = h.find_first_not_of(" \t", colon + 1);
        std::string val = vb == std::string::npos ? std::string() : h.substr(vb);
        while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
        p->header.fields()[key].push_back(std::move(val));
        last_key = key;
      }
      part_ = std::move(p);
      // Marks the new part unread, so the next NextPart call drains it first.
      part_done_ = false;
      return part_.get();
    }
    if (is_final) {
      finished_ = true;
      err = ErrEOF();
      return nullptr;
    }
    // After a blank line between parts, only a delimiter may follow.
    if (expect_new) {
      err = NewError("multipart: expecting a new Part; got line " + Quote(line));
      return nullptr;
    }
    if (parts_ == 0) continue;  // preamble
    if (line == "\r\n" || line == "\n") {
      expect_new = true;
      continue;
    }
    err = NewError("multipart: unexpected line in Next(): " + Quote(line));
    return nullptr;
  }
}

// Clears nothing on success; on a failure value and file are cleared, even entries added before
// this call.
Error MultipartReader::ReadForm(int64_t max_memory, MultipartForm& form, std::shared_ptr<FormFiles> files) {
  int64_t max_file_memory = max_memory;
  // Values get max_memory plus 10 MiB. When that sum is zero or less, a negative max_memory gives
  // a budget of 0 and any other value gives no bound.
  int64_t max_memory_bytes = max_memory + (int64_t{10} << 20);
  if (max_memory_bytes <= 0) max_memory_bytes = max_memory < 0 ? 0 : INT64_MAX;
  // Fixed estimates of what each map entry and each FileHeader costs, charged against the memory
  // budget.
  constexpr int64_t kMapEntryOverhead = 200;
  constexpr int64_t kFileHeaderSize = 100;
  std::string buf;
  std::shared_ptr<FileHeader::File> spilled;  // made at the first file beyond memory
  // Dropping every FileHeader also releases the shared spilled file.
  auto fail = [&](Error e) {
    form.value.clear();
    form.file.clear();  // the form's file goes with them
    return e;
  };
  char chunk[32768];
  for (;;) {
    Error err;
    Part* p = NextPart(err);
    if (!p) {
      if (IsEOF(err)) return nullptr;
      return fail(err);
    }
    std::string name = p->FormName();
    // Parts without a form name are skipped; the next NextPart call drains them.
    if (name.empty()) continue;
    std::string filename = p->FileName();
    max_memory_bytes -= static_cast<int64_t>(name.size()) + kMapEntryOverhead;
    if (max_memory_bytes < 0) return fail(TooLarge());
    // Reads at most limit+1 bytes of the part into buf.
    auto copy_n = [&](int64_t limit) -> Error {
      buf.clear();
      for (;;) {
        int64_t room = limit + 1 - static_cast<int64_t>(buf.size());
        if (room <= 0) return nullptr;
        size_t want = static_cast<size_t>(std::min<int64_t>(room, sizeof chunk));
        ReadResult res = p->Read(std::span<char>(chunk, want));
        buf.append(chunk, res.n);
        if (res.err) return IsEOF(res.err) ? nullptr : res.err;
      }
    };
    if (filename.empty()) {
      // If the budget is 100 and the value has 150 bytes, copy_n stops at 101 and the budget goes
      // to -1, so the form is too large.
      if (Error e = copy_n(max_memory_bytes)) return fail(e);
      max_memory_bytes -= static_cast<int64_t>(buf.size());
      if (max_memory_bytes < 0) return fail(TooLarge());
      form.value[name].push_back(buf);
      continue;
    }
    int64_t header_size = 0;
    // Each header key is charged 200 bytes plus its length, and each value its length.
    for (const auto& [k, vs] : p->header) {
      header_size += static_cast<int64_t>(k.size()) + 200;
      for (const auto& v : vs) header_size += static_cast<int64_t>(v.size());
    }
    max_memory_bytes -= header_size + kMapEntryOverhead + kFileHeaderSize;
    if (max_memory_bytes < 0) return fail(TooLarge());
    auto fh = std::make_shared<FileHeader>();
    fh->filename = filename;
    fh->header = p->header;
    if (Error e = copy_n(max_file_memory)) return fail(e);
    // Spilled files do not reduce max_file_memory. With max_memory 1000, files of 800, 300 and 150
    // bytes are kept in memory, spilled, and kept in memory in turn.
    if (static_cast<int64_t>(buf.size()) > max_file_memory) {
      Error we;
      // At most one file is created for each ReadForm call; later spilled files are appended after
      // the earlier ones.
      if (!spilled) {
        if (!files) files = TempFormFiles();
        auto file = std::make_shared<FileHeader::File>();
        file->files = files;
        file->fd = files->Create(we);
        if (file->fd < 0) return fail(we);
        spilled = std::move(file);
      }
      const int64_t at = spilled->size;
      we = spilled->Write(buf);
      // Streams the rest of the part into the file, chunk by chunk, until the part's EOF or a
      // failed write.
      while (!we) {
        ReadResult res = p->Read(chunk);
        if (res.n > 0) we = spilled->Write(std::string_view(chunk, res.n));
        if (res.err) {
          if (!IsEOF(res.err)) we = res.err;
          break;
        }
      }
      if (we) return fail(we);
      fh->offset_ = at;
      fh->size = spilled->size - at;
      fh->file_ = spilled;
    } else {
      fh->content_ = buf;
      fh->size = static_cast<int64_t>(buf.size());
      max_file_memory -= fh->size;
      max_memory_bytes -= fh->size;
    }
    form.file[name].push_back(std::move(fh));
  }
}

MultipartWriter::MultipartWriter() {
  unsigned char raw[30];
  // 30 random bytes become 60 lowercase hex digits.
  RAND_bytes(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : raw) {
    boundary_.push_back(kHex[c >> 4]);
    boundary_.push_back(kHex[c & 15]);
  }
}

MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartWriter::FormDataContentType() const {
  std::string b = boundary_;
  // The boundary is quoted when it holds characters a token may not.
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

namespace {
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
}  // namespace

// Headers are written as given. Each later part starts with "\r\n", which the reader treats as
// part of the delimiter, so the previous part's content ends unchanged.
void MultipartWriter::BeginPart(const std::vector<std::pair<std::string, std::string>>& headers) {
  if (first_) {
    body_ += "--" + boundary_ + "\r\n";
    first_ = false;
  } else {
    body_ += "\r\n--" + boundary_ + "\r\n";
  }
  for (const auto& [k, v] : headers) body_ += k + ": " + v + "\r\n";
  body_ += "\r\n";
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  BeginPart({{"Content-Disposition", "form-data; name=\"" + EscapeQuotes(name) + "\""}});
  body_.append(value);
}

void MultipartWriter::WriteFile(std::string_view field, std::string_view filename, std::string_view content,
                                std::string_view content_type) {
  BeginPart({{"Content-Disposition",
              "form-data; name=\"" + EscapeQuotes(field) + "\"; filename=\"" + EscapeQuotes(filename) + "\""},
             {"Content-Type", std::string(content_type)}});
  body_.append(content);
}

std::string MultipartWriter::Finish() {
  // A form with no parts becomes only the closing delimiter. first_ is reset, so a part added
  // afterwards starts without a leading "\r\n".
  if (first_) body_ += "--" + boundary_ + "--\r\n";
  else body_ += "\r\n--" + boundary_ + "--\r\n";
  first_ = true;
  return std::move(body_);
}

}  // namespace base::http
