/*
 * Records a handler's answer: only the first status counts, a write or flush before any status
 * records 200, and sent_header copies the header at that moment.
 */
#include "base/http/recorder.h"

namespace base::http {

void ResponseRecorder::WriteHeader(int c) {
  if (wrote_header) return;
  code = c;
  wrote_header = true;
  sent_header = header_map;
}

Error ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header) WriteHeader(200);
  body.append(data);
  return nullptr;
}

Error ResponseRecorder::Flush() {
  if (!wrote_header) WriteHeader(200);
  flushed = true;
  return nullptr;
}

}  // namespace base::http
