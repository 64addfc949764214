// Loggers, the process-wide settings and the making of a record.
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/strconv.h"
#include "scribo/scribo.h"

namespace scribo {

namespace {

struct Settings {
  // Read on every record without a lock. SwapHandler stores it only after the owning shared
  // pointer is in installed, so a loaded pointer never dangles.
  std::atomic<Handler*> handler{nullptr};
  std::atomic<bool> debug{false};
  std::atomic<int> trace{0};
  std::mutex mu;                               // guards `installed`
  std::vector<std::shared_ptr<Handler>> installed;  // handlers stay alive: records may be in flight
};

Settings& settings() {
  static Settings* s = new Settings();  // never destroyed: threads may log during exit
  return *s;
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the
  // placeholder is not matched again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string HexBytes(const Bytes& b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Fills "{{name}}" placeholders from attrs; every attribute named by one is removed.
std::string Fill(std::string_view tmpl, Attrs& attrs) {
  std::string msg(tmpl);
  size_t i = tmpl.find("{{");
  while (i != std::string_view::npos) {
    size_t j = i + 2;
    while (j < tmpl.size() && WordChar(tmpl[j])) ++j;
    // A placeholder needs at least one word character followed directly by "}}". Otherwise the
    // scan moves on by one byte, so "{{{a}}}" matches at its second brace and becomes "{1}".
    if (j == i + 2 || tmpl.compare(j, 2, "}}") != 0) {
      i = tmpl.find("{{", i + 1);
      continue;
    }
    std::string_view name = tmpl.substr(i + 2, j - i - 2);
    std::string_view placeholder = tmpl.substr(i, j + 2 - i);
    // The template is scanned while msg is edited. The first match of a name replaces every copy
    // of it, and later copies find the attribute already erased.
    if (auto it = attrs.find(name); it != attrs.end()) {
      const Value& v = it->second;
      if (const std::string* t = v.text()) {
        ReplaceAll(msg, placeholder, *t);
      } else if (const Value::Lines* l = v.lines()) {
        std::string joined;
        for (size_t k = 0; k < l->size(); ++k) joined += (k ? "\n" : "") + (*l)[k];
        ReplaceAll(msg, placeholder, joined);
      } else if (const Bytes* b = v.bytes()) {
        ReplaceAll(msg, placeholder, HexBytes(*b));
      }
      // Erased whatever its kind, so a value that is not text, lines or bytes leaves its
      // placeholder in the text and drops out of the record.
      attrs.erase(it);
    }
    i = tmpl.find("{{", j + 2);
  }
  return msg;
}

}  // namespace

Error Setup(const std::function<HandlerResult()>& f) {
  auto [h, err] = f();
  // The returned handler is installed even when f also reports an error, and even when it is null,
  // which sends records to standard error.
  SwapHandler(std::move(h));
  return err;
}

void SwapHandler(std::shared_ptr<Handler> h) {
  Settings& s = settings();
  {
    std::lock_guard lock(s.mu);
    if (h) s.installed.push_back(h);
  }
  s.handler.store(h.get(), std::memory_order_release);
}

Handler* DefaultHandler() { return settings().handler.load(std::memory_order_acquire); }

void Debug(bool on) { settings().debug.store(on, std::memory_order_relaxed); }
// Clamped to 0..2; for example 7 is stored as 2 and -1 as 0.
void Trace(int level) { settings().trace.store(level < 0 ? 0 : level > 2 ? 2 : level, std::memory_order_relaxed); }
bool DebugMode() { return settings().debug.load(std::memory_order_relaxed); }
int TraceLevel() { return settings().trace.load(std::memory_order_relaxed); }

namespace detail {

void WriteAll(int fd, std::string_view data) {
  // Loops until everything is written: a short write carries on with the rest, and a write
  // interrupted by a signal is retried.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the rest is dropped
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Log(std::string_view tmpl, Attrs attrs) {
  LogItem item;
  item.When = std::chrono::system_clock::now();
  item.Mesg = tmpl.find("{{") == std::string_view::npos ? std::string(tmpl) : Fill(tmpl, attrs);
  int level = TraceLevel();
  // A text "trace" of "0", "1" or "2" overrides the process level for this record. Any text
  // "trace" is removed, so "5" simply disappears, while a non-text one stays as an attribute.
  if (auto it = attrs.find("trace"); it != attrs.end()) {
    if (const std::string* t = it->second.text()) {
      if (*t == "0" || *t == "1" || *t == "2") level = (*t)[0] - '0';
      attrs.erase(it);
    }
  }
  item.Attr = std::move(attrs);
  if (level > 0) {
    std::vector<std::string> frames =
        guardo::Frames(guardo::Stack::Here(), {"scribo::"}, level == 1 ? 1 : static_cast<std::size_t>(-1));
    // Replaces any callstack attribute the caller supplied.
    item.Attr.insert_or_assign("callstack", Value(std::move(frames)));
  }
  if (Handler* h = DefaultHandler()) {
    h->Emit(item);
  } else {
    std::string out;
    item.AppendTo(out);
    WriteAll(STDERR_FILENO, out);
  }
}

}  // namespace detail

LoggerOption WithBaseName(std::string name) {
  return {[name = std::move(name)](LoggerConfig& c) { c.basename = name; }};
}

LoggerOption WithTraceLevel(int level) {
  return {[level](LoggerConfig& c) { c.trace = level; }};
}

namespace {

Attrs FixedAttrs(std::initializer_list<LoggerOption> options) {
  LoggerConfig cfg;
  for (const LoggerOption& o : options) o.apply(cfg);
  Attrs fixed;
  // cfg.attrs goes in last, so a WithAttr of the same name overrides basename or trace.
  if (cfg.basename != "log") fixed.insert_or_assign("basename", Value(cfg.basename));
  if (cfg.trace >= 0) fixed.insert_or_assign("trace", Value(std::to_string(cfg.trace)));
  for (const auto& [k, v] : cfg.attrs) fixed.insert_or_assign(k, v);
  return fixed;
}

}  // namespace

Logger NewLogger(std::initializer_list<LoggerOption> options) { return Logger(FixedAttrs(options), false); }
Logger NewDebugger(std::initializer_list<LoggerOption> options) { return Logger(FixedAttrs(options), true); }

}  // namespace scribo
