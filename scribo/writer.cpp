// The line writer: every complete line written to it becomes one record.
#include "scribo/scribo.h"

namespace scribo {

WriterOption WithWriterDebugMode(bool on) {
  return {[on](WriterConfig& c) { c.debug = on; }};
}

Writer::Writer(WriterConfig cfg) : arg_(std::move(cfg.attrs)), dbg_(cfg.debug) {
  if (cfg.trace != 0) arg_.insert_or_assign("trace", Value(std::to_string(cfg.trace)));
  buf_.reserve(256);
}

void Writer::Record(std::string_view line) {
  if (dbg_ && !DebugMode()) return;
  detail::Log(line, arg_);
}

Error Writer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Whole lines go straight from data; only a trailing partial line is buffered.
  for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
    if (buf_.empty()) {
      Record(data.substr(0, nl));
    } else {
      buf_.append(data.substr(0, nl));
      Record(buf_);
      buf_.clear();
    }
    data.remove_prefix(nl + 1);
  }
  buf_.append(data);
  return nullptr;
}

void Writer::Flush() {
  std::lock_guard lock(mu_);
  if (buf_.empty()) return;
  Record(buf_);
  buf_.clear();
}

std::shared_ptr<Writer> NewWriter(std::initializer_list<WriterOption> options) {
  WriterConfig cfg;
  for (const WriterOption& o : options) o.apply(cfg);
  return std::make_shared<Writer>(std::move(cfg));
}

}  // namespace scribo
