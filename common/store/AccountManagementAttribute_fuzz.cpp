// Parsing arbitrary ama and amca texts never throws; a valid ama written back
// and read again gives the same written text. A directory's group value is
// taken only with its prefix, and a stored time shows as its characters
// with five separators put in, or not at all.
#include <cstdint>
#include <string>

#include "common/store/AccountManagementAttribute.h"
#include "common/store/AccountManagementConfigAttribute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const asx::AccountManagementAttribute ama("VAM", text);
  if (ama.valid) {
    const std::string once = ama.getWriteBackValue(false);
    const asx::AccountManagementAttribute again("VAM", once);
    if (!again.valid || again.getWriteBackValue(false) != once) __builtin_trap();
  }
  const asx::AccountManagementConfigAttribute amca("VAM", text, 1'700'000'000);
  if (amca.valid) {
    const asx::AccountManagementConfigAttribute again("VAM", amca.getWriteBackValue(), 1'700'000'000);
    if (!again.valid) __builtin_trap();
  }
  const auto fromDirectory = asx::AccountManagementConfigAttribute::fromData("VAM", text, 1'700'000'000);
  if (fromDirectory && (text.rfind("VAM1:", 0) != 0 || fromDirectory->empty)) __builtin_trap();
  const std::string shown = asx::AccountManagementAttribute::formatTime(text);
  if (!shown.empty() && shown.size() != text.size() + 5) __builtin_trap();
  (void)asx::AccountManagementConfigAttribute::isRequired(text, 1'700'000'000);
  (void)asx::AccountManagementConfigAttribute::convertToClientValue(text, 1'700'000'000);
  return 0;
}
