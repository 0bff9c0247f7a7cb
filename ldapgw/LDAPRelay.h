#pragma once
// The relay between an LDAP client and a remote directory, one thread per
// connection. Both sides are watched at once and never read with a blocking
// call, so that neither side can hold up the other. Each side works in one of
// three modes:
//   Framed    bytes are cut into whole messages; the handler decides for each
//             one whether it goes on whole to the other side or not (it may
//             answer it itself with send()). Partial messages wait for their
//             rest, so pipelined requests are neither lost nor cut.
//   Observed  each read is passed on unchanged at once, then cut into
//             messages that the handler only looks at.
//   Opaque    each read is passed on unchanged; nothing is decoded or held.
//   TlsRecords  as Opaque, but the client's reads are followed as TLS
//             records (a TLS session passed on): each record counts as a
//             message for the client's deadlines.
// With a ClientGuard, the client is held to its rules: the deadlines of its
// messages (records; each read of an Opaque side), its size limit, and the
// bytes that both sides hold in partial messages against the budget.
// The remote side may be missing (not connected yet or unreachable); what a
// client sends then goes nowhere unless the handler answers it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/token/ByteStream.h"
#include "ldapgw/ClientGuard.h"
#include "ldapgw/LDAPMessageFramer.h"
#include "ldapgw/TlsRecordCounter.h"

namespace asx {

class TlsStream;

// One connected side: a plain socket or a TLS stream over it.
class RelayStream {
 public:
  // stream is plain (reads go to fd directly) or a TlsStream; fd is the
  // socket under it, which stays owned by whoever owns it now. A TLS stream
  // loses its handshake's deadline: writes wait within the socket's time-outs.
  RelayStream(std::unique_ptr<ByteStream> stream, int fd);
  int fd() const { return fd_; }
  // Bytes read now (0 at the end of the stream), none when nothing is there.
  std::optional<size_t> readAvailable(std::span<uint8_t> data);
  // Bytes wait inside the stream that a poll on fd does not show.
  bool pending() const;
  void write(std::span<const uint8_t> data) { stream_->write(data); }
  ByteStream& stream() { return *stream_; }

 private:
  std::unique_ptr<ByteStream> stream_;
  TlsStream* tls_;
  int fd_;
};

class LDAPRelay {
 public:
  enum class Side { Client = 0, Remote = 1 };
  enum class Mode { Framed, Observed, Opaque, TlsRecords };
  enum class Verdict { Forward, Keep };
  enum class End { Stopped, ClientClosed, RemoteClosed, ClientIdle, Failed };
  // Bytes read at once from one side.
  static constexpr size_t kReadSize = 65536;
  // How often a relay that nothing wakes looks at its stop flag.
  static constexpr std::chrono::milliseconds kStopCheckPeriod{1000};

  class Handler {
   public:
    virtual ~Handler() = default;
    // Every read of a side (for the log): after an unframed side's bytes went on, before framing.
    virtual void onRead(Side, std::span<const uint8_t>) {}
    // One whole message of a Framed or Observed side. Forward sends a framed
    // message on to the other side; Keep does not (the handler answered it,
    // or it is dropped). The verdict of an Observed side has no effect. An
    // exception drops the message: it is logged and the relay goes on.
    virtual Verdict onMessage(Side from, std::span<const uint8_t> message) = 0;
    // Bytes of a side that cannot be framed. True: the side goes on Opaque;
    // false: the connection ends.
    virtual bool onFramingError(Side, const std::exception&) { return false; }
  };

  // stop is polled; a stop request also shuts the sockets down, which wakes the relay.
  LDAPRelay(Handler& handler, std::shared_ptr<const LogDispatcher> log, std::unique_ptr<RelayStream> client,
            const std::atomic<bool>& stop);

  // Puts a new stream on the client side (TLS after StartTLS); bytes held
  // for a whole message from the old one are dropped.
  void replaceClient(std::unique_ptr<RelayStream> client);
  // Attaches (or, with null, detaches) the remote directory.
  void setRemote(std::unique_ptr<RelayStream> remote);
  bool remoteConnected() const { return remote_ != nullptr; }
  void setMode(Side side, Mode mode);
  Mode mode(Side side) const { return modes_[index(side)]; }
  // Writes one message (or any bytes) to a side now. Nothing goes to a missing remote.
  void send(Side to, std::span<const uint8_t> bytes);
  // Bytes held for a side that are not yet part of a whole message.
  size_t buffered(Side side) const { return framers_[index(side)].buffered(); }

  // Holds the client to guard's rules from now on (null: none).
  void setGuard(ClientGuard* guard) { guard_ = guard; }

  // Relays until the stop flag, a side's end, a failure, or clientIdle
  // without a byte from the client (0: no limit).
  End run(std::chrono::milliseconds clientIdle);
  // Logs how the relay ended ("Client disconnected." and the like); nothing
  // more when the guard ended it (it told why).
  void logEnd(End end, const std::string& peer) const;

  // First four characters of the Base64 SHA-256 of the bytes: tells reads apart in the log.
  static std::string fingerprint(std::span<const uint8_t> data);

 private:
  static size_t index(Side s) { return static_cast<size_t>(s); }
  static Side other(Side s) { return s == Side::Client ? Side::Remote : Side::Client; }
  RelayStream* stream(Side s) { return s == Side::Client ? client_.get() : remote_.get(); }
  // One read of side; false when that side has ended.
  bool readSide(Side side);
  void handleRead(Side side, std::span<const uint8_t> bytes);
  // The client's bytes of an unframed side, for its deadlines.
  void countUnframed(Mode mode, std::span<const uint8_t> bytes);
  bool clientPartial() const;
  void frame(Side side);

  Handler& handler_;
  std::shared_ptr<const LogDispatcher> log_;
  std::unique_ptr<RelayStream> client_;
  std::unique_ptr<RelayStream> remote_;
  const std::atomic<bool>& stop_;
  Mode modes_[2] = {Mode::Framed, Mode::Framed};
  LDAPMessageFramer framers_[2];
  TlsRecordCounter clientRecords_;
  ClientGuard* guard_ = nullptr;
  std::vector<uint8_t> buffer_;
  bool failed_ = false;
};

}  // namespace asx
