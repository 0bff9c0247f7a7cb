#pragma once
// One message of the token protocol: a token ID and typed elements addressed
// by 14-bit element IDs. Tokens nest: an element may hold a token or a list of
// tokens in the same encoding.
//
// Wire format (integers big-endian):
//   header  AA AA AA AA | token ID (4) | body length (4, signed) | SHA-1 of body (20)
//   body    elements back to back, each:
//           [L:2 bits | eid bits 13-8 : 6 bits] [eid bits 7-0] [type byte]
//           [data length n: L+1 bytes] [n data bytes]
//   The writer uses L = 0 up to 255 bytes, 1 up to 65535, 2 above; the reader
//   also takes L = 3: no data, the next element starts 7 bytes later.
//
// Errors: malformed bytes raise FormatError (texts "Illegal header length: N",
// "Illegal header start: HEX", "Illegal hash", ...); a getter that does not find
// what it reads raises Error with the texts of its contract below; a stream that
// ends early raises StreamEndError. A refused token is dropped whole.
//
// A token belongs to one request or connection; it is not shared between
// threads. The static functions keep no state and are safe on any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/token/ByteStream.h"
#include "common/token/DynElementID.h"
#include "common/log/Log.h"

namespace asx {

struct DynTokenHeader {
  static constexpr size_t kSize = 32;
  static constexpr uint32_t kMagic = 0xAAAAAAAA;

  uint32_t magic = kMagic;
  uint32_t tokenID = 0;
  int32_t bodyLength = 0;
  std::array<uint8_t, 20> hash{};
};

class DynToken {
 public:
  // Largest body recv() accepts; refused before anything is allocated.
  static constexpr int32_t kMaxBodyLength = 16 * 1024 * 1024;
  // Deepest nesting accepted, counting tokens in DYNTOKEN elements and in
  // DYNTOKEN_VECTOR lists alike (the outer token is level 1). The reader
  // refuses a token that nests deeper before anything walks it, a setter
  // refuses to build one, and every walk stops at this level.
  static constexpr int kMaxNestingDepth = 16;
  // Largest element data the three length bytes can express.
  static constexpr size_t kMaxElementData = 0xFFFFFF;

  explicit DynToken(uint32_t tokenID = 0) : tokenID_(tokenID) {}

  uint32_t getID() const { return tokenID_; }

  // Elements in the order their IDs were first set (the order on the wire).
  const std::vector<DynElement>& elements() const { return elements_; }
  bool has(const DynElementID& id) const { return find(id.eid) != nullptr; }

  // Setters store the descriptor's type and replace an element that is already
  // there in place. They throw RangeError for an eid outside 1..16383 or data
  // longer than kMaxElementData or nesting past kMaxNestingDepth. The optional
  // forms set nothing when empty.
  void setUInt(const DynElementID& id, uint32_t value);
  void setString(const DynElementID& id, const std::string& text);  // UTF-8 in
  void setString(const DynElementID& id, const char* text);         // null: nothing
  void setString(const DynElementID& id, const std::optional<std::string>& text);
  void setStringArray(const DynElementID& id, const std::vector<std::string>& items);
  void setStringArray(const DynElementID& id, const std::optional<std::vector<std::string>>& items);
  void setBytes(const DynElementID& id, std::span<const uint8_t> bytes);
  // The nested token is encoded now; later changes to it do not reach this one.
  void setDynToken(const DynElementID& id, const DynToken& token);
  void setDynTokenArray(const DynElementID& id, const std::vector<DynToken>& tokens);
  void setDynTokenArray(const DynElementID& id, const std::optional<std::vector<DynToken>>& tokens);

  // Getters look the element up by eid and then compare the descriptor's type
  // (not the stored type byte) with the type they read; they never convert.
  // Missing element: "!elements.ContainsKey(elementID.eid)" (getUInt,
  // getDynToken, getDynTokenArray) or "!elements.ContainsKey(elementID)"
  // (the others); wrong descriptor type: "elementID.dt !=
  // DynElementID.DataType.<TYPE>". getString and getStringArray raise these
  // only when required is set, else they return the empty text or list.
  uint32_t getUInt(const DynElementID& id) const;
  std::string getString(const DynElementID& id, bool required) const;  // UTF-8 out
  // Items come back without their trailing U+0000 characters.
  std::vector<std::string> getStringArray(const DynElementID& id, bool required) const;
  const std::vector<uint8_t>& getBytes(const DynElementID& id) const;
  // Decode and verify the nested token(s); FormatError when they are broken.
  // The result knows its level, so chains of these calls stay within the bound.
  DynToken getDynToken(const DynElementID& id) const;
  std::vector<DynToken> getDynTokenArray(const DynElementID& id) const;

  // Removes the element, but only when the descriptor belongs to this token kind.
  void remove(const DynElementID& id);

  struct Encoded {
    std::array<uint8_t, DynTokenHeader::kSize> header{};
    std::vector<uint8_t> body;
  };
  Encoded serealize() const;
  // Header and body in one buffer.
  std::vector<uint8_t> toBytes() const;
  // toBytes().size(), without encoding anything.
  size_t encodedSize() const;

  // Exactly 32 bytes; checks length and magic only.
  static DynTokenHeader deserealizeHeader(std::span<const uint8_t> bytes);
  // Verifies the hash, parses every element and checks nested DYNTOKEN
  // elements recursively. DYNTOKEN_VECTOR lists are verified only when
  // getDynTokenArray reads them, but how deep they nest is measured here from
  // their framing: FormatError "Token nesting too deep: ..." past
  // kMaxNestingDepth. The header's body length is not compared with
  // body.size(); the hash covers it.
  static DynToken deserealize(const DynTokenHeader& header, std::span<const uint8_t> body);

  // Writes header and body.
  void send(ByteStream& out) const;
  // Reads one whole token. A negative body length or one above maxBodyLength
  // is refused before the body is read.
  static DynToken recv(ByteStream& in, int32_t maxBodyLength = kMaxBodyLength);

  // Logs the token tree at level 7 (member "dump"): a "Dump start, token: "
  // line, one line per element, nested tokens indented, and "Dump TokenID: N
  // DONE". Password elements of the user token show '???', and so does the
  // value of every list item "name=value" whose name contains "assword__".
  // A nested token that cannot be decoded shows the error as its value.
  void dump(const LogDispatcher& log, const std::string& prefix) const { dump(log, 0, prefix); }
  void dump(const LogDispatcher& log, int indent, const std::string& prefix) const;

  // Display texts of the token tables (defined in DynTokenTables.cpp).
  static std::string tokenIDtoString(uint32_t tokenID);
  static std::string elementIDtoString(uint32_t tokenID, uint32_t eid);
  static std::string elementValuetoString(uint32_t tokenID, uint32_t eid, uint32_t value);

  // Protection of single password fields exchanged with clients and agents:
  // AES-256-CBC, zero IV, zero padding, over [4-byte LE byte count][UTF-16LE],
  // in Base64, with the key text KeySettings::tokenDataKey(). The empty text
  // maps to itself. dataDecrypt reads at most 200 plain bytes, so texts of
  // more than 98 UTF-16 code units do not come back (FormatError).
  static std::string dataEncrypt(const std::string& text);
  static std::string dataDecrypt(const std::string& base64);
  // The cipher steps; ArgumentError "plainText"/"cipherText", "Key", "IV" for
  // empty inputs, RangeError for a key not of 16, 24 or 32 bytes or an IV not
  // of 16, FormatError for cipher bytes that are not whole blocks.
  static std::vector<uint8_t> EncryptStringToBytes_Aes(const std::string& plainText, std::span<const uint8_t> key,
                                                       std::span<const uint8_t> iv);
  static std::string DecryptStringFromBytes_Aes(std::span<const uint8_t> cipherText, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv);

 private:
  // kTree: the body, its nested DYNTOKEN elements and the depth of its lists;
  // kLevel: this body only (its nested tokens are decoded when reached).
  enum class Check { kTree, kLevel };
  static DynToken parse(const DynTokenHeader& header, std::span<const uint8_t> body, int level, Check check);
  static void checkBody(const DynTokenHeader& header, std::span<const uint8_t> body, int level, Check check,
                        DynToken* out);
  static std::vector<DynToken> decodeList(std::span<const uint8_t> data, uint16_t eid, int level, Check check);
  DynToken nestedToken(std::span<const uint8_t> data, uint16_t eid, Check check) const;
  std::string valueText(const DynElement& e) const;
  void appendBody(std::vector<uint8_t>& out) const;
  void writeHeader(uint8_t* dst, std::span<const uint8_t> body) const;
  const DynElement* find(uint16_t eid) const;
  void put(const DynElementID& id, std::vector<uint8_t> data);

  uint32_t tokenID_;
  int level_ = 1;  // nesting level: 1 for a token read or built on its own
  std::vector<DynElement> elements_;
};

}  // namespace asx
