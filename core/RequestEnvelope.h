#pragma once

#include <optional>
#include <string>

// The SOAP request of a call as the worker sends it, and a request written by
// hand read back: what the console's request editor shows and sends.
namespace core {

// The request the binding sends for `function` (a catalogue name, as the
// worker looks it up) with `argument` (the console's 8-bit text); empty for a
// function outside the catalogue or before the service layer is started.
std::string RequestEnvelope(const std::string& function, const std::string& argument);

// The text of the parameter of a SOAP request written by hand (the first
// element under the Body, and the first element under that): what a request
// frame's argument is. Nothing and `error` when the text is not well-formed
// XML ("line 3, column 7: ..."), has no Body or no call in it. No network, no
// entities substituted, no document type accepted.
std::optional<std::string> ArgumentOfEnvelope(const std::string& envelope, std::string& error);

}  // namespace core
