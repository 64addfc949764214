#include "guardo/guardo.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <nlohmann/json.hpp>

// libbacktrace's interface, as its backtrace.h declares it (that header sits in GCC's own include
// folder, which other compilers do not search). The library comes with, and is exported by,
// Boost.Stacktrace's libbacktrace backend.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname, std::uintptr_t symval,
                                            std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error_callback,
                                        void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}

namespace guardo {

namespace {

// Writes to a file descriptor, retrying short writes so one call stays one report.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return NewError(std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return nullptr;
  }

 private:
  int fd_;
};

struct State {
  std::shared_ptr<Writer> err = std::make_shared<FdWriter>(STDERR_FILENO);
  std::shared_ptr<Writer> out = std::make_shared<FdWriter>(STDOUT_FILENO);
  std::mutex mu;                             // guards `installed`
  std::vector<std::shared_ptr<Writer>> installed;  // every writer ever installed stays alive
  std::atomic<Writer*> writer{nullptr};
  std::atomic<int> level{kStreamLevel};

  State() { writer.store(err.get()); }
};

State& state() {
  static State* s = new State();  // never destroyed: threads may report during exit
  return *s;
}

// Skips a template function's leading return type so prefixes match the qualified name.
std::string_view QualifiedName(std::string_view name) {
  constexpr std::string_view anon = "(anonymous namespace)";
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, anon.size(), anon) == 0) {
      i += anon.size() - 1;
      continue;
    }
    char c = name[i];
    if (c == '<' || c == '{' || c == '[') {
      ++depth;
    } else if (c == '>' || c == '}' || c == ']') {
      --depth;
    } else if (depth == 0 && c == '(') {
      break;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    }
  }
  return name.substr(start);
}

constexpr std::string_view kSkip[] = {"std::", "__gnu_cxx::", "__cxxabiv1::", "boost::", "guardo::", "__libc_"};
constexpr std::string_view kSkipExact[] = {"_start", "start_thread", "clone", "clone3", "__clone", "__clone3"};

bool Skipped(std::string_view name, std::initializer_list<std::string_view> also_skip) {
  std::string_view q = QualifiedName(name);
  for (std::string_view p : kSkipExact) {
    if (q == p) return true;
  }
  for (std::string_view p : kSkip) {
    if (q.starts_with(p)) return true;
  }
  for (std::string_view p : also_skip) {
    if (q.starts_with(p)) return true;
  }
  return false;
}

// Drops the suffixes the compiler gives split or specialised copies ("f.cold", "f.isra.0"),
// demangled as "f() [clone .cold]" too.
void StripCloneSuffix(std::string& name) {
  if (size_t at = name.find(" [clone "); at != std::string::npos && at > 0) name.resize(at);
  for (std::string_view suffix : {".cold", ".part.", ".isra.", ".constprop."}) {
    size_t at = name.find(suffix);
    if (at != std::string::npos && at > 0) name.resize(at);
  }
}

// One libbacktrace state for the whole process. The library's own frame functions keep a state
// per thread that holds the debug information read for it and is never freed, so memory grew
// with every thread that ever reported. Here the debug information is read once, at the first
// rendering, and renderings take turns under one lock: the library is not sound with threads
// sharing a state at once, and a rendering is short once the state exists.
class Symbolizer {
 public:
  struct Frame {
    std::string function;  // demangled; empty when unknown
    std::string file;      // empty when the frame has no line information
    std::size_t line = 0;
  };

  static Symbolizer& instance() {
    static Symbolizer* s = new Symbolizer();  // never destroyed: threads may report during exit
    return *s;
  }

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // The caller holds lock(). Resolves as the stack-trace library's frame name, file and line
  // do, so reports read as before.
  Frame Resolve(const void* addr) {
    Frame f;
    if (addr == nullptr) return f;
    if (!made_) {
      made_ = true;
      state_ = backtrace_create_state(nullptr, 1, OnError, nullptr);  // null: /proc/self/exe
    }
    if (state_ == nullptr) return f;
    // The name: an exported symbol's, else the symbol table's, else the debug information's.
    Dl_info dl;
    bool exported = ::dladdr(addr, &dl) != 0 && dl.dli_sname != nullptr;
    std::string symbol;
    Found d{exported ? nullptr : &symbol, &f.file, 0};
    auto pc = reinterpret_cast<std::uintptr_t>(addr);
    if (backtrace_pcinfo(state_, pc, OnPc, OnError, &d) == 0 && !exported) {
      backtrace_syminfo(state_, pc, OnSym, OnError, &d);
    }
    f.line = d.line;
    if (exported) {
      f.function = boost::core::demangle(dl.dli_sname);
    } else if (!symbol.empty()) {
      f.function = boost::core::demangle(symbol.c_str());
    }
    return f;
  }

 private:
  struct Found {
    std::string* function;
    std::string* file;
    std::size_t line;
  };
  // Called for the innermost inlined function first: the last call, the enclosing function, wins.
  static int OnPc(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    Found& d = *static_cast<Found*>(data);
    if (file) *d.file = file;
    if (function && d.function) *d.function = function;
    d.line = static_cast<std::size_t>(line);
    return 0;
  }
  static void OnSym(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
    Found& d = *static_cast<Found*>(data);
    if (name && d.function) *d.function = name;
  }
  static void OnError(void*, const char*, int) {}

  std::mutex mu_;
  bool made_ = false;  // guarded by mu_; a failed creation is not retried
  backtrace_state* state_ = nullptr;
};

std::vector<std::string> Render(const boost::stacktrace::stacktrace& st, std::initializer_list<std::string_view> also_skip,
                                std::size_t max) {
  std::vector<std::string> out;
  Symbolizer& sym = Symbolizer::instance();
  auto lock = sym.lock();
  for (const boost::stacktrace::frame& fr : st) {
    if (out.size() >= max) break;
    Symbolizer::Frame f = sym.Resolve(fr.address());
    if (f.file.empty()) continue;  // runtime and system libraries carry no line info
    std::string& name = f.function;
    if (name.empty() || Skipped(name, also_skip)) continue;
    StripCloneSuffix(name);
    out.push_back("(" + f.file + ":" + std::to_string(f.line) + ") " + name);
  }
  return out;
}

}  // namespace

// A report or Log line waiting for the thread's hold to end; a line has no error.
struct HoldReports::Held {
  Error err;
  Stack stack;
  std::string line;
};

namespace {
thread_local std::vector<HoldReports::Held>* held_here = nullptr;  // the thread's outermost hold
}  // namespace

struct Stack::Capture {
  boost::stacktrace::stacktrace trace;
};

Stack Stack::Here() {
  Stack s;
  s.capture_ = std::make_shared<const Capture>(Capture{boost::stacktrace::stacktrace()});
  return s;
}

bool Stack::empty() const { return !capture_ || capture_->trace.empty(); }

Panic::Panic(Error err) : Panic(std::move(err), Stack::Here()) {}

Panic::Panic(Error err, Stack stack)
    : err_(err ? std::move(err) : NewError("<nil>")), stack_(std::move(stack)), text_(err_->Error()) {}

void Raise(Error err) { throw Panic(std::move(err)); }

void Raise(std::string text) { throw Panic(NewError(std::move(text))); }

std::shared_ptr<Writer> Stderr() { return state().err; }
std::shared_ptr<Writer> Stdout() { return state().out; }

void SetLogWriter(std::shared_ptr<Writer> w) {
  State& s = state();
  int level = 2;
  if (!w) {
    level = 0;
  } else if (w == s.err || w == s.out) {
    level = kStreamLevel;
  }
  {
    std::lock_guard lock(s.mu);
    if (w) s.installed.push_back(w);
  }
  s.writer.store(w.get());
  s.level.store(level);
}

int ReportLevel() { return state().level.load(std::memory_order_relaxed); }

std::vector<std::string> Frames(const Stack& st, std::initializer_list<std::string_view> also_skip, std::size_t max) {
  if (!st.capture_) return {};
  return Render(st.capture_->trace, also_skip, max);
}

BOOST_NOINLINE std::vector<std::string> Trace() {
  // Leaves out this function and its caller.
  return Render(boost::stacktrace::stacktrace(2, static_cast<std::size_t>(-1)), {}, static_cast<std::size_t>(-1));
}

namespace detail {

std::string Demangle(const std::type_info& t) { return boost::core::demangle(t.name()); }

void WriteLine(std::string text) {
  Writer* w = state().writer.load(std::memory_order_acquire);
  if (w == nullptr) return;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (held_here != nullptr) {
    held_here->push_back({nullptr, {}, std::move(text)});
    return;
  }
  (void)w->Write(text);
}

void RaiseText(std::string_view text) { throw Panic(NewError(std::string(text))); }

[[noreturn]] void InvalidHandler(const std::string& type_name) {
  RaiseText("guardo.Catch(): invalid arg type <" + type_name + ">");
}

Trapped Take(std::exception_ptr ex) {
  if (!ex) return {};
  try {
    std::rethrow_exception(ex);
  } catch (const Panic& p) {
    return {p.error(), p.stack()};
  } catch (const std::exception& e) {
    return {NewError(e.what())};
  } catch (const Error& e) {
    return {e ? e : NewError("<nil>")};
  } catch (const std::string& s) {
    return {NewError(s)};
  } catch (std::string_view s) {
    return {NewError(std::string(s))};
  } catch (const char* s) {
    return {NewError(s ? s : "")};
  } catch (bool v) {
    return {NewError(v ? "true" : "false")};
  } catch (int v) {
    return {NewError(std::to_string(v))};
  } catch (long v) {
    return {NewError(std::to_string(v))};
  } catch (long long v) {
    return {NewError(std::to_string(v))};
  } catch (unsigned v) {
    return {NewError(std::to_string(v))};
  } catch (unsigned long v) {
    return {NewError(std::to_string(v))};
  } catch (unsigned long long v) {
    return {NewError(std::to_string(v))};
  } catch (short v) {
    return {NewError(std::to_string(v))};
  } catch (unsigned short v) {
    return {NewError(std::to_string(v))};
  } catch (double v) {
    return {NewError(base::ToString(base::Value(v)))};
  } catch (float v) {
    return {NewError(base::ToString(base::Value(v)))};
  } catch (long double v) {
    return {NewError(base::ToString(base::Value(static_cast<double>(v))))};
  } catch (const base::Formattable& v) {
    return {NewError(v.String())};
  } catch (const std::shared_ptr<const base::Formattable>& v) {
    return {NewError(v ? v->String() : "<nil>")};
  } catch (const base::Value& v) {
    return {NewError(base::ToString(v))};
  } catch (const nlohmann::ordered_json& v) {
    return {NewError(base::ToString(base::Value::FromJson(v)))};
  } catch (...) {
    // A value without a text of its own: its type is all that can be told.
    std::type_info* t = abi::__cxa_current_exception_type();
    return {NewError(t ? boost::core::demangle(t->name()) : "unknown exception")};
  }
}

void Report(const Error& err, const Stack& stack) {
  State& s = state();
  int level = s.level.load(std::memory_order_relaxed);
  Writer* w = s.writer.load(std::memory_order_acquire);
  if (level == 0 || w == nullptr) return;
  if (held_here != nullptr) {
    // Captured here, not at the writing, so the frames are those of the failure.
    held_here->push_back({err, stack.empty() && level > 1 ? Stack::Here() : stack, {}});
    return;
  }
  std::string text = err->Error();
  text.push_back('\n');
  if (level > 1) {
    std::vector<std::string> frames = stack.empty() ? Frames(Stack::Here()) : Frames(stack);
    for (const std::string& f : frames) {
      text += "- ";
      text += f;
      text.push_back('\n');
    }
  }
  (void)w->Write(text);
}

}  // namespace detail

HoldReports::HoldReports() {
  if (held_here != nullptr) return;
  held_ = std::make_unique<std::vector<Held>>();
  held_here = held_.get();
}

HoldReports::~HoldReports() {
  if (!held_) return;
  held_here = nullptr;
  try {
    for (Held& h : *held_) {
      if (h.err) {
        detail::Report(h.err, h.stack);
      } else {
        detail::WriteLine(std::move(h.line));
      }
    }
  } catch (...) {
    // A report that cannot be made (no memory) is lost, not a reason to end the process.
  }
}

}  // namespace guardo
