#pragma once

#include <string>

#include "common/QorError.h"

namespace qortest {

// The message of the QorError that `f` throws, or "<no error>".
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const qor::QorError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace qortest
