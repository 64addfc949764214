#pragma once
// A step run under the trap whose failure becomes the step's own kind of answer.
#include <utility>

#include "base/error.h"
#include "guardo/guardo.h"

namespace guardo {

// Runs body and returns its value; a failure it raises is trapped and reported as Catch does,
// and what failed makes of the error is returned instead.
template <class Body, class Failed>
auto Trapped(Body&& body, Failed&& failed) -> decltype(body()) {
  decltype(body()) out;
  if (Error err = Catch([&] { out = std::forward<Body>(body)(); })) return std::forward<Failed>(failed)(err);
  return out;
}

}  // namespace guardo
