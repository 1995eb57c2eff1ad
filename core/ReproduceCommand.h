#pragma once

#include <string>
#include <string_view>

#include "service/ExchangeRecord.h"

// Commands that send a recorded request again, for a colleague's terminal.
// The password, masked in the record, appears as the placeholder PASSWORD.
namespace core {

inline constexpr std::string_view kPasswordPlaceholder = "PASSWORD";

// `text` as one word of a POSIX shell.
std::string ShellQuote(std::string_view text);
// qor-call --url URL --xml ARGUMENT FUNCTION
std::string QorCallCommand(const qor::ExchangeRecord& record);
// curl with the same headers and body.
std::string CurlCommand(const qor::ExchangeRecord& record);

}  // namespace core
