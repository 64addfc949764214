#pragma once
// The framework's last line of defence: a failure that carries anything but a Reply is
// reported on standard error with its stack frames and answered with a generic code 500.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/response.h"
#include "restiva/internal/reply.h"

namespace restiva::internal {

inline constexpr std::string_view kApology =
    "Request failed due to a technical issue. Please retry later or contact support.";

// Answers a request whose action failed and returns the reply it sent.
using PanicHandler = std::function<ReplyPtr(base::http::ResponseWriter&, const base::Error&)>;

// The default PanicHandler: code 500, the empty text as data and the apology, formatted for
// the language of the response's "Content-Language" (English when missing or unparsable).
ReplyPtr ApiPanicHandler(base::http::ResponseWriter& w, const base::Error& value);

// Receives every caught failure: its text and its frame lines.
using PanicSink = std::function<void(const std::string& text, const std::vector<std::string>& frames)>;

// Hands a failure to the panic sink; the default sink writes the text, then "- <frame>" per
// frame, as lines on standard error.
void LogPanic(const std::string& text, const std::vector<std::string>& frames);
// Replaces the sink (start-up and tests); returns the previous one.
PanicSink SetPanicSink(PanicSink sink);

// What a caught exception carries: its error and the frames of the stack where it was raised
// (frames of the C++ runtime, the standard library and the error trap left out).
struct Failure {
  base::Error err;
  std::vector<std::string> frames;
};
Failure TakeFailure(std::exception_ptr ex);
// Only the error a caught exception carries (a std::exception gives its what() text).
base::Error ErrorOf(std::exception_ptr ex);

// Reports a caught failure (its "%v" text and frames) through LogPanic and answers it with
// the given handler (ApiPanicHandler when none); returns the reply sent.
ReplyPtr HandlePanic(base::http::ResponseWriter& w, std::exception_ptr ex, const PanicHandler& h = nullptr);

}  // namespace restiva::internal
