#pragma once

#include <optional>

#include "service/HttpExchange.h"

class QWidget;

namespace console {

// Asks the operator for the credentials a server (401) or proxy (407) wants,
// in a modal dialog on the user-interface thread. Nothing means cancelled.
std::optional<qor::HttpCredentials> AskCredentials(const qor::HttpAuthChallenge& challenge, QWidget* parent);

}  // namespace console
