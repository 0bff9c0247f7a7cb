#pragma once
// The conversation of one EAP exchange, kept in the StateCache under the
// State value that its last Access-Challenge carried. Entries have no lock:
// an entry out of the cache belongs to the worker that took it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asx::NaxRadius {
class TtlsServerEngine;
}

namespace asx::NaxRadiusGateway {

class StateCacheEntry {
 public:
  static constexpr size_t kStateLength = 16;

  // A fresh State, identifier 0, created now.
  StateCacheEntry();
  virtual ~StateCacheEntry() = default;

  // Replaces the State by 16 new octets from the cryptographic generator.
  void newState();
  // The State's octets (the text without "-", read as hexadecimal).
  std::vector<uint8_t> stateToBytes() const;

  // The kind's name in the cache's trace line.
  virtual std::string kindName() const { return "Entry"; }
  // What the kind adds to the trace line, starting with ", "; empty for none.
  virtual std::string traceDetails() const { return {}; }

  std::string state;       // upper-case hexadecimal pairs joined by "-", 47 characters
  bool found = false;      // set when the entry came out of the cache
  uint8_t identifier = 0;  // EAP identifier of the conversation's last message
  std::chrono::system_clock::time_point created;

 protected:
  struct TakeOver {};
  // A new entry (of another kind) that takes over the State and identifier of from.
  StateCacheEntry(const StateCacheEntry& from, TakeOver);
};

// An EAP-MD5 conversation (RFC 3748 section 5.4).
class StateCacheEntryMD5 : public StateCacheEntry {
 public:
  StateCacheEntryMD5() = default;
  explicit StateCacheEntryMD5(const StateCacheEntry& from) : StateCacheEntry(from, TakeOver{}) {}
  std::string kindName() const override { return "EntryMD5"; }
  std::string traceDetails() const override;

  std::optional<std::vector<uint8_t>> challenge;  // 16 octets once the first challenge went out
};

// An EAP-MSCHAPv2 conversation.
class StateCacheEntrMSCHAP2 : public StateCacheEntry {
 public:
  StateCacheEntrMSCHAP2() = default;
  explicit StateCacheEntrMSCHAP2(const StateCacheEntry& from) : StateCacheEntry(from, TakeOver{}) {}
  std::string kindName() const override { return "EntrMSCHAP2"; }

  std::optional<std::vector<uint8_t>> challenge;  // 16 octets once the first challenge went out
};

// An EAP-TTLS conversation (RFC 5281): the TLS server engine of its tunnel,
// the server flight still to send, and a client message being reassembled.
// The engine is freed with the entry.
class StateCacheEntryTTLS : public StateCacheEntry {
 public:
  enum class HandshakeState { None = 0, StartTls = 1, ServerHello = 2, ChangeCipher = 3, HandshakeCompleted = 4 };

  StateCacheEntryTTLS();
  explicit StateCacheEntryTTLS(const StateCacheEntry& from);
  ~StateCacheEntryTTLS() override;
  std::string kindName() const override { return "EntryTTLS"; }
  // ", handshakeState <name>, toSend <n>".
  std::string traceDetails() const override;
  static std::string stateName(HandshakeState s);

  HandshakeState handshakeState = HandshakeState::None;
  std::unique_ptr<NaxRadius::TtlsServerEngine> engine;  // none until the ClientHello
  std::vector<uint8_t> toSend;                           // the part of the server flight not yet sent
  int32_t tlsMessageLength = 0;                          // the whole server flight's length
  // A client message that comes in fragments: its announced length and the
  // octets so far. Reassembling while reassembly is not empty.
  uint32_t reassemblyLength = 0;
  std::vector<uint8_t> reassembly;
};

}  // namespace asx::NaxRadiusGateway
