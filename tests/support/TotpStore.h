#pragma once
// Second factors in the account store of a test installation: a user's TOTP
// device (SHA-1, 6 digits, 30 s) and a group whose members must use one.
#include <string>

namespace asx::test {

// Gives user (with its directory DN) the TOTP device of the Base32 secret in the store at dbPath.
void giveTotpDevice(const std::string& dbPath, const std::string& user, const std::string& dn,
                    const std::string& secret);
// Makes a TOTP code required of the members of the group (name and DN); throws when the store refuses.
void requireTotpOfGroup(const std::string& dbPath, const std::string& group, const std::string& groupDn);

}  // namespace asx::test
