// The multipart reader, streaming part by part and as a whole form (with files spilled to
// temporary files), over a body whose boundary is "XyZ".
#include <memory>

#include "base/http/io.h"
#include "base/http/multipart.h"
#include "base/http/request.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {

int FuzzMultipart(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  {
    base::http::StringReader in(body);
    base::http::MultipartReader mr(in, "XyZ");
    // Every part and every read consumes input, so their number is bounded by its size.
    size_t steps = 0;
    for (;;) {
      base::Error err;
      base::http::Part* p = mr.NextPart(err);
      if (!p) break;
      p->FormName();
      p->FileName();
      char buf[7];
      for (;;) {
        KV_FUZZ_CHECK(++steps <= 2 * size + 16);
        base::http::ReadResult r = p->Read(buf);
        if (r.err) break;
      }
    }
  }
  {
    base::http::StringReader in(body);
    base::http::MultipartReader mr(in, "XyZ");
    base::http::MultipartForm form;
    if (!mr.ReadForm(64, form)) {
      for (const auto& [name, files] : form.file) {
        for (const auto& f : files) {
          std::string content;
          KV_FUZZ_CHECK(!f->ReadAll(content));
          KV_FUZZ_CHECK(content.size() == static_cast<size_t>(f->size));
        }
      }
    }
  }
  base::http::Request r("POST", "/upload", body);
  r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  r.ParseMultipartForm(1 << 20);
  r.FormValue("name");
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzMultipart)
