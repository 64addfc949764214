#pragma once
// multipart/form-data bodies: reading them (with files beyond a memory limit spilled to files
// that have no name) and writing them for outgoing requests.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/header.h"
#include "base/http/io.h"
#include "base/http/url.h"

namespace base::http {

// Where the files of a form go beyond its memory: files without a name, gone once closed, whose
// bytes are counted while they live. A server gives its requests its spool.
class FormFiles {
 public:
  virtual ~FormFiles() = default;
  // A new file for reading and writing, or -1 with the error.
  virtual int Create(Error& err) = 0;
  // Writes data at offset at, counting it; an error when it does not fit or cannot be written
  // (nothing of it is counted then).
  virtual Error Write(int fd, int64_t at, std::string_view data) = 0;
  // Closes a file that holds n counted bytes.
  virtual void Close(int fd, int64_t n) = 0;
};
// Files in the system's temporary folder, counted against no bound: for requests no server made.
std::shared_ptr<FormFiles> TempFormFiles();

// One uploaded file of a form: kept in memory or in a file without a name.
class FileHeader {
 public:
  std::string filename;
  Header header;
  int64_t size = 0;

  // A reader over the file's content; it keeps the form's file open while it lives.
  std::unique_ptr<Reader> Open(Error& err) const;
  // The whole content.
  Error ReadAll(std::string& out) const;
  bool InMemory() const { return !file_; }
  // The one file that holds every file of a form beyond memory, each at its own offset: a form
  // of many small files costs one descriptor and the bytes it holds, not one file (and a block)
  // for each. It is closed once the form's headers and their readers are gone.
  struct File;

 private:
  friend class MultipartReader;
  std::string content_;
  std::shared_ptr<File> file_;
  int64_t offset_ = 0;  // where the content starts in file_
};

// A failure caused by what the client sent (a malformed or oversized part of the request)
// rather than by the server: answered 400.
class BadRequestError : public ErrorValue {
 public:
  explicit BadRequestError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};
inline bool IsBadRequest(const Error& err) { return dynamic_cast<const BadRequestError*>(err.get()) != nullptr; }

struct MultipartForm {
  std::map<std::string, ValueList> value;
  std::map<std::string, std::vector<std::shared_ptr<FileHeader>>> file;
};

// One part of a multipart body; read its content through Read until EOF.
class Part : public Reader {
 public:
  Header header;
  std::string FormName() const;  // "name" of Content-Disposition form-data, else ""
  std::string FileName() const;  // base name of "filename", else ""
  ReadResult Read(std::span<char> buf) override;

 private:
  friend class MultipartReader;
  explicit Part(class MultipartReader* mr) : mr_(mr) {}
  class MultipartReader* mr_;
  mutable bool disposition_parsed_ = false;
  mutable std::string disposition_;
  mutable std::map<std::string, std::string> disposition_params_;
  void ParseDisposition() const;
};

class MultipartReader {
 public:
  MultipartReader(Reader& r, std::string boundary);
  ~MultipartReader();

  // The next part, or null with ErrEOF() after the last one, or null with an error.
  Part* NextPart(Error& err);

  // Reads every part: values and files. Up to max_memory bytes of files stay in memory, the rest
  // goes to one file of `files` (null: TempFormFiles()), one after another; non-file values may
  // take max_memory + 10 MiB in all ("multipart: message too large").
  Error ReadForm(int64_t max_memory, MultipartForm& form, std::shared_ptr<FormFiles> files = nullptr);

 private:
  friend class Part;
  ReadResult ReadPart(std::span<char> buf);
  Error Fill();

  Reader& r_;
  std::string boundary_;   // "--" + boundary
  std::string nl_dash_;    // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;       // underlying reader reached its end
  Error read_err_;
  std::unique_ptr<Part> part_;
  bool part_done_ = true;
  bool finished_ = false;
  int parts_ = 0;
};

// Builds a multipart/form-data body in memory.
class MultipartWriter {
 public:
  MultipartWriter();  // a random boundary
  explicit MultipartWriter(std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  std::string FormDataContentType() const;  // "multipart/form-data; boundary=..."

  void WriteField(std::string_view name, std::string_view value);
  void WriteFile(std::string_view field, std::string_view filename, std::string_view content,
                 std::string_view content_type = "application/octet-stream");
  // Writes the closing boundary and hands over the body.
  std::string Finish();

 private:
  void BeginPart(const std::vector<std::pair<std::string, std::string>>& headers);
  std::string boundary_;
  std::string body_;
  bool first_ = true;
};

}  // namespace base::http
