#include "webapi/GenericResponse.h"

#include <utility>

namespace asx::webapi {

GenericResponse GenericResponse::success() { return GenericResponse(RESULT::SUCCESS); }

GenericResponse GenericResponse::error(NullableText message) {
  GenericResponse r;
  r.errorMessage = std::move(message);
  return r;
}

}  // namespace asx::webapi
