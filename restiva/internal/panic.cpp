/*
 * Turns any exception caught around a request into a reported failure and a reply. TakeFailure
 * gets the error and stack frames, LogPanic hands them to the current sink, and the chosen panic
 * handler writes the answer. The sink is process-wide state guarded by sink_mu. LogPanic copies it
 * under the lock and calls the copy outside it, so a sink that calls SetPanicSink does not
 * deadlock.
 */
#include "restiva/internal/panic.h"

#include <mutex>

#include "guardo/guardo.h"
#include "restiva/internal/diag.h"

namespace restiva::internal {
namespace {

void StderrSink(const std::string& text, const std::vector<std::string>& frames) {
  DiagLine(text);
  for (const auto& f : frames) DiagLine("- " + f);
}

std::mutex sink_mu;
// A function-local static, so the default sink exists before the first caller. In this file it is
// read or replaced only while sink_mu is held.
PanicSink& Sink() {
  static PanicSink sink = StderrSink;
  return sink;
}

}  // namespace

ReplyPtr ApiPanicHandler(base::http::ResponseWriter& w, const base::Error&) {
  ReplyPtr r = Reply::Make(500, false);
  // The empty text keeps a "data" member in the envelope. The printer follows whatever
  // Content-Language the response already has.
  r->WithData(std::string())->WithHelp(std::string(kApology));
  r->WithLocalizer(NewPrinter(w.Header().Get("Content-Language")));
  r->Emit(w);
  return r;
}

void LogPanic(const std::string& text, const std::vector<std::string>& frames) {
  PanicSink sink;
  {
    std::lock_guard lock(sink_mu);
    sink = Sink();
  }
  if (sink) sink(text, frames);
}

PanicSink SetPanicSink(PanicSink sink) {
  std::lock_guard lock(sink_mu);
  PanicSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

base::Error ErrorOf(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const guardo::Panic& p) {
    return p.error();
  } catch (const std::exception& e) {
    return base::NewError(e.what());
  } catch (...) {
    return base::NewError("unknown failure");
  }
}

Failure TakeFailure(std::exception_ptr ex) {
  Failure f{ErrorOf(ex), {}};
  try {
    // Rethrown a second time only to reach the stack, which only a guardo::Panic carries.
    std::rethrow_exception(ex);
  } catch (const guardo::Panic& p) {
    f.frames = guardo::Frames(p.stack());
  } catch (...) {
    // Other exceptions carry no stack: the place that trapped it is the nearest one known.
    f.frames = guardo::Frames(guardo::Stack::Here(), {"restiva::internal::TakeFailure", "restiva::internal::HandlePanic",
                                                      "restiva::handler::Handler::HandlePanic"});
  }
  return f;
}

ReplyPtr HandlePanic(base::http::ResponseWriter& w, std::exception_ptr ex, const PanicHandler& h) {
  Failure f = TakeFailure(ex);
  LogPanic(base::Sprintf("%v", {base::Value(f.err)}), f.frames);
  return h ? h(w, f.err) : ApiPanicHandler(w, f.err);
}

}  // namespace restiva::internal
