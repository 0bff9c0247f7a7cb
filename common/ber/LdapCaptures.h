#pragma once
// LDAP messages as real clients and servers send them, captured once with a
// recording relay between ldapwhoami / ldapsearch and the private slapd of
// tests/support (user alice, password "Passw0rd!"). For tests and benchmarks.
#include <cstdint>
#include <string_view>
#include <vector>

namespace asx::ldapcapture {

// ldapwhoami -x -D uid=alice,ou=people,dc=example,dc=com -w Passw0rd!
inline constexpr std::string_view kBindRequest =
    "303a020101603502010304257569643d616c6963652c6f753d70656f706c652c64633d6578616d706c652c64633d636f6d"
    "8009506173737730726421";
// Its Who am I? extended request (1.3.6.1.4.1.4203.1.11.3) and the unbind.
inline constexpr std::string_view kWhoAmIRequest = "301e02010277198017312e332e362e312e342e312e343230332e312e31312e33";
inline constexpr std::string_view kUnbindRequest = "30050201034200";
// slapd's answers: the BindResponse and the extended response "dn:uid=alice,...".
inline constexpr std::string_view kBindResponse = "300c02010161070a010004000400";
inline constexpr std::string_view kWhoAmIResponse =
    "303602010278310a0100040004008b28646e3a7569643d616c6963652c6f753d70656f706c652c64633d6578616d706c65"
    "2c64633d636f6d";

// ldapsearch -b ou=people,dc=example,dc=com
//   "(&(objectClass=inetOrgPerson)(|(uid=alice)(mail=alice*)))"
//   cn sn mail uid objectClass uidNumber homeDirectory memberOf
inline constexpr std::string_view kSearchRequest =
    "3081b90201026381b3041b6f753d70656f706c652c64633d6578616d706c652c64633d636f6d0a01020a010002010002"
    "0100010100a03fa31c040b6f626a656374436c617373040d696e65744f7267506572736f6ea11fa30c04037569640405"
    "616c696365a40f04046d61696c30078005616c69636530440402636e0402736e04046d61696c0403756964040b6f626a"
    "656374436c61737304097569644e756d626572040d686f6d654469726563746f727904086d656d6265724f66";
// slapd's entry for alice and the SearchResultDone.
inline constexpr std::string_view kSearchResultEntry =
    "3082013f0201026482013804257569643d616c6963652c6f753d70656f706c652c64633d6578616d706c652c64633d63"
    "6f6d3082010d302c040b6f626a656374436c617373311d040d696e65744f7267506572736f6e040c706f736978416363"
    "6f756e74300e040375696431070405616c696365300d0402636e31070405616c69636530100402736e310a0408416c69"
    "6365736f6e301b04046d61696c31130411616c696365406578616d706c652e636f6d301404097569644e756d62657231"
    "0704053130303031301e040d686f6d654469726563746f7279310d040b2f686f6d652f616c696365305904086d656d62"
    "65724f66314d0425636e3d61646d696e732c6f753d67726f7570732c64633d6578616d706c652c64633d636f6d042463"
    "6e3d73746166662c6f753d67726f7570732c64633d6578616d706c652c64633d636f6d";
inline constexpr std::string_view kSearchResultDone = "300c02010265070a010004000400";

// Bytes of hexadecimal text; blanks and other separators are skipped.
inline std::vector<uint8_t> bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    const char l = static_cast<char>(c | 0x20);
    const int v = c >= '0' && c <= '9' ? c - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace asx::ldapcapture
