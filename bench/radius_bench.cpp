// Cost of the RADIUS wire layer per datagram: parsing a PAP Access-Request
// with the check of its Message-Authenticator and the decoding of its
// password, building a signed Access-Challenge, taking an EAP-TTLS fragment
// apart, and a state-cache round trip under contention.
#include <benchmark/benchmark.h>

#include "radiusgw/BH.h"
#include "radiusgw/EAPMessage.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusTestVectors.h"
#include "radiusgw/StateCache.h"
#include "radiusgw/Utils.h"

namespace {

using namespace asx::NaxRadius;
namespace v = vectors;

void BM_ParseAccessRequest(benchmark::State& state) {
  const auto datagram = BH::hexToByteArray(v::kPapAliceRequest);
  for (auto _ : state) {
    const RadiusPacket p(datagram);
    benchmark::DoNotOptimize(p.Valid());
  }
}
BENCHMARK(BM_ParseAccessRequest);

// What a worker does with a PAP request before it asks the proxy service.
void BM_ParseVerifyAccessRequest(benchmark::State& state) {
  const auto datagram = BH::hexToByteArray(v::kPapAliceRequest);
  for (auto _ : state) {
    const RadiusPacket p(datagram);
    if (!p.Valid() || !p.verifyMessageAuthenticator(v::kSecret)) state.SkipWithError("not verified");
    const auto* pw = p.getAttribute(RadiusAttributeType::USER_PASSWORD);
    const std::string text =
        Utils::papPasswordText(Utils::DecodePapPassword(pw->value(), p.authenticator(), v::kSecret));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ParseVerifyAccessRequest);

void BM_BuildSignedChallenge(benchmark::State& state) {
  const Authenticator ra = RadiusPacket(BH::hexToByteArray(v::kEapIdentityRequest)).authenticator();
  const auto eap = BH::hexToByteArray("01b800160410a12c5cb09f45ae92f7b269189d1441c0");
  const auto st = BH::hexToByteArray("38578b5438ef8fd3910922ef0aaae922");
  for (auto _ : state) {
    RadiusPacket p(RadiusCode::ACCESS_CHALLENGE, 0x34);
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::EAP_MESSAGE, eap));
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::STATE, st));
    p.SetMessageAuthenticator(v::kSecret, ra);
    p.SetAuthenticator(v::kSecret, ra);
    benchmark::DoNotOptimize(p.encoded().data());
  }
}
BENCHMARK(BM_BuildSignedChallenge);

// 1090 octets: five EAP-Message attributes joined and parsed, Message-Authenticator checked.
void BM_ParseVerifyTtlsFragment(benchmark::State& state) {
  const auto datagram = BH::hexToByteArray(v::kTtlsServerHelloChallenge);
  const Authenticator ra = RadiusPacket(BH::hexToByteArray(v::kTtlsClientHelloRequest)).authenticator();
  for (auto _ : state) {
    const RadiusPacket p(datagram);
    if (!p.verifyMessageAuthenticator(v::kSecret, ra)) state.SkipWithError("not verified");
    const auto m = EAPMessage::fromRadiusPacket(p);
    benchmark::DoNotOptimize(m->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_ParseVerifyTtlsFragment);

// One challenge stored and its answer looked up, per iteration, with threads sharing one cache.
void BM_StateCacheRoundTrip(benchmark::State& state) {
  static asx::NaxRadiusGateway::StateCache cache(nullptr);
  for (auto _ : state) {
    auto e = std::make_shared<asx::NaxRadiusGateway::StateCacheEntry>();
    const auto key = e->stateToBytes();
    cache.add(std::move(e));
    benchmark::DoNotOptimize(cache.getAndRemove(key));
  }
}
BENCHMARK(BM_StateCacheRoundTrip)->Threads(1)->Threads(8);

}  // namespace
