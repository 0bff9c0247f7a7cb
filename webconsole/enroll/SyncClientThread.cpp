/*
 * Runs one SyncClient exchange on its own thread and links it to the HTTP side by two queues. run
 * starts the thread and takes the first item; after an event, putAnswer supplies what the waiting
 * callback needs and getResponse takes the result. results_ carries events and the outcome
 * outwards, answers_ carries the user's input back. cancel closes only answers_, so an outcome can
 * still be delivered.
 */
#include "webconsole/enroll/SyncClientThread.h"

#include <fido/err.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

namespace asx::webconsole {

namespace {

// Field 0 of an event's data as milliseconds, within [0, kMaxEventTimeoutMs].
int64_t announcedTimeoutMs(const std::string& data) {
  // Without a ";" find gives npos, and min then takes the whole text.
  std::string_view f(data.data(), std::min(data.find(';'), data.size()));
  while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
  while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
  // from_chars accepts a minus but no plus sign, so the plus is removed first.
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), ms);
  // Empty, partly numeric and overflowing fields give the bound of 300000; a negative number is
  // valid and is raised to 0 below. "60000;x" gives 60000.
  if (f.empty() || ec != std::errc() || end != f.data() + f.size()) return SyncClientThread::kMaxEventTimeoutMs;
  return std::clamp<int64_t>(ms, 0, SyncClientThread::kMaxEventTimeoutMs);
}

void wipe(std::optional<std::string>& s) {
  if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

}  // namespace

SyncClientThread::SyncClientThread(const LogDispatcher& log, std::chrono::milliseconds margin)
    : log_(log), margin_(margin) {}

SyncClientThread::~SyncClientThread() {
  // Must come before the join, or the thread could sit out its full wait for an answer. A
  // std::thread destroyed while still joinable would end the program.
  cancel();
  if (thread_.joinable()) thread_.join();
}

int32_t SyncClientThread::run(const SyncClientRequestConfig& config, const SyncClientUserData& request,
                              std::optional<SyncClientResponse>& response, std::optional<Event>& event,
                              bool dumpTokens, const std::optional<IpEndpoint>& client, const std::string& messageId,
                              Clock::time_point deadline) {
  response.reset();
  event.reset();
  // std::thread copies these arguments, so the exchange can go on after run has returned and the
  // caller's objects are gone.
  thread_ = std::thread(&SyncClientThread::syncThread, this, config, request, dumpTokens, client, messageId);
  std::optional<Item> item = results_.take(deadline);
  // A time-out does not stop the exchange; its item can still be fetched with getResponse.
  if (!item) return kTimedOut;
  if (auto* f = std::get_if<Final>(&*item)) {
    response = std::move(f->response);
    return f->rc;
  }
  if (auto* e = std::get_if<Event>(&*item)) {
    event = std::move(*e);
    return 0;
  }
  return 1;
}

int32_t SyncClientThread::getResponse(std::optional<SyncClientResponse>& response, Clock::time_point deadline) {
  response.reset();
  std::optional<Item> item = results_.take(deadline);
  if (!item) return kTimedOut;
  if (auto* f = std::get_if<Final>(&*item)) {
    response = std::move(f->response);
    return f->rc;
  }
  return kNoFinalResult;
}

bool SyncClientThread::putAnswer(std::string text) {
  // There is one slot, so a second answer is refused until the first is taken. True means queued,
  // not yet delivered to the gateway service.
  const bool taken = answers_.put(text);
  OPENSSL_cleanse(text.data(), text.size());
  return taken;
}

void SyncClientThread::cancel() {
  // Set before the queue is closed: the callback woken by close reads this flag to tell a cancel
  // from a time-out.
  cancelled_ = true;
  answers_.close();
}

std::optional<std::string> SyncClientThread::SyncClientEventCallbackImpl(uint32_t type, const std::string& data) {
  // Every event is handed on, so that the HTTP side can refuse one it does
  // not know at once; only events 2 and 3 wait for an answer.
  Event ev{type, data, Clock::now() + std::chrono::milliseconds(announcedTimeoutMs(data)) + margin_};
  // Kept apart because ev is moved into the queue on the next line.
  const Clock::time_point due = ev.due;
  results_.put(std::move(ev));
  if (type != 2 && type != 3) return std::nullopt;  // for 1 the final reply follows the user's decision on the phone
  std::optional<std::string> answer = answers_.take(due);
  // A code goes out with a status in front, "0;123456", and its failure is "1;". An assertion goes
  // out unchanged and fails as "rc=" and a libfido2 error number.
  if (answer) return type == 3 ? "0;" + *answer : *answer;
  const bool timedOut = !cancelled_.load();
  ASX_LOG(log_, 4, fmt::format("No answer to event {} ({}): the gateway service is told so", type,
                               timedOut ? "timed out" : "cancelled"));
  if (type == 3) return std::string("1;");
  return fmt::format("rc={}", timedOut ? FIDO_ERR_ACTION_TIMEOUT : FIDO_ERR_KEEPALIVE_CANCEL);
}

void SyncClientThread::syncThread(SyncClientRequestConfig config, SyncClientUserData request, bool dumpTokens,
                                  std::optional<IpEndpoint> client, std::string messageId) {
  try {
    SyncClientResponse response;
    const int32_t rc = SyncClient::sendSyncPacket(
        log_, config, request, response, dumpTokens, client, messageId,
        [this](uint32_t type, const std::string& data) { return SyncClientEventCallbackImpl(type, data); });
    results_.put(Final{rc, std::move(response)});
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "syncThread failed");
    // Wakes the HTTP side at once instead of leaving it to its deadline: run then returns 1 and
    // getResponse kNoFinalResult.
    results_.put(Empty{});
  }
  // These are the thread's own copies, cleared after success and after a caught exception alike.
  wipe(request.password);
  wipe(request.otpEnrollmentData);
  OPENSSL_cleanse(config.pkcs12Password.data(), config.pkcs12Password.size());
  // Comes last, so that finished() turns true only after the outcome is queued and the copies are
  // cleared.
  finished_ = true;
}

}  // namespace asx::webconsole
