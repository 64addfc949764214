// Typed parameter parsing with the named checkers and the refusal texts they produce, and
// Accept-Language matching. Each value is a NUL-terminated text after a byte naming its parameter.
#include <vector>

#include "fuzz/fuzz.h"
#include "restiva/internal/lang.h"
#include "restiva/param/param.h"

namespace kvfuzz {
namespace {

namespace p = restiva::param;

// The list is built once, on first use. Each parameter has its own type, defaults and checkers,
// and each input byte picks one by index modulo the list size, so reordering entries changes which
// parameter a stored seed feeds.
const std::vector<p::ParamPtr>& Params() {
  static const std::vector<p::ParamPtr> params = {
      p::New<std::string>("name")->WithCheckers({p::CharLengthBetween(1, 8), p::TextHasPrefix("Ab", true)}),
      p::New<std::string>("kind")->WithCheckers({p::TextIsOneOf({"a", "b", "c"})})->IsRequired(),
      p::New<bool>("flag")->WithDefault(false),
      p::New<p::Int>("page")->WithDefault(1)->WithCheckers({p::ValueBetween<p::Int>(1, 1000)}),
      p::New<int64_t>("id")->WithCheckers({p::ValueGreaterThan<int64_t>(0)}),
      p::New<uint64_t>("mask")->WithCheckers({p::ValueIsOneOf<uint64_t>({0, 1, 18446744073709551615ull})}),
  };
  return params;
}

}  // namespace

int FuzzParam(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  const auto& params = Params();
  p::ArgMap args;
  while (!in.empty()) {
    const size_t which = in.Byte() % params.size();
    // Repeated selectors append more values to the same parameter, which exercises parsing of
    // multiple values and of required and default handling.
    args[params[which]->Name()].push_back(std::string(in.Field()));
  }
  const restiva::internal::PrinterPtr zh = restiva::internal::NewPrinter("zh-Hans");
  for (const auto& param : params) {
    const p::ParseResult r = param->Parse(args);
    // The property checked here is that a parse yields values or refusal messages, never both.
    KV_FUZZ_CHECK(r.values.empty() || r.messages.empty());
    // Formats each refusal text with its arguments through a zh-Hans printer.
    for (const auto& m : r.messages) restiva::internal::Format(zh.get(), m.Text, m.Args);
  }
  std::vector<std::string> tags;
  // The whole input, selector bytes included, is also read as an Accept-Language value.
  restiva::internal::ParseAcceptLanguage(whole, tags);
  restiva::internal::MatchPreferredLanguage(whole);
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzParam)
