#pragma once

#include <memory>

#include "simulator/soap/AnswerParts.h"
#include "simulator/server/HttpServer.h"
#include "simulator/store/StoreOperations.h"

namespace storesim {

// The SOAP reply around an answer written in parts: the envelope's start,
// each part escaped as it is asked for, the envelope's end.
std::shared_ptr<http::BodySource> SoapAnswerSource(Operation op, std::shared_ptr<AnswerParts> parts);

}  // namespace storesim
