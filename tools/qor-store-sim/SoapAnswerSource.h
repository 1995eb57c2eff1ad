#pragma once

#include <memory>

#include "AnswerParts.h"
#include "HttpServer.h"
#include "StoreOperations.h"

namespace storesim {

// The SOAP reply around an answer written in parts: the envelope's start,
// each part escaped as it is asked for, the envelope's end.
std::shared_ptr<http::BodySource> SoapAnswerSource(Operation op, std::shared_ptr<AnswerParts> parts);

}  // namespace storesim
