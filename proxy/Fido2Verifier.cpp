#include "proxy/Fido2Verifier.h"

namespace asx {

// No FIDO2 verification is built into this service yet: security keys are refused.
const Fido2Verifier* Fido2Verifier::standard() { return nullptr; }

}  // namespace asx
