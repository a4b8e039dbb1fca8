// verifiedRelease on a typical and on a largest-size manifest, beside a bare OpenSSL
// ECDSA P-256 verification of the same payload with an already loaded key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "manifest/base64.hpp"
#include "manifest/verify.hpp"
#include "support/ratio_main.hpp"
#include "support/support.hpp"

namespace {

using namespace brisvale;

// The signed manifest as `ours` takes it, and the decoded payload and signature from it, so that
// `baseline` spends no time on Base64.
struct Fixture {
  std::string document;
  std::string payload;
  std::string signature;
};

Fixture makeFixture(bool largest) {
  Release release = testing::sampleRelease(42);
  if (largest) {
    release.notes = std::string(48000, 'n');
  }
  Fixture fixture;
  fixture.document = testing::signedManifest(release);
  if (largest) {
    // Grow the payload's notes until the document is exactly the largest accepted size.
    while (fixture.document.size() < kLargestManifest) {
      // Base64 turns three payload bytes into four characters, so the document's size moves in
      // jumps and may step over the limit. In that case the last document that fitted is padded
      // with spaces up to the limit.
      release.notes += 'n';
      std::string next = testing::signedManifest(release);
      if (next.size() > kLargestManifest) {
        fixture.document.resize(kLargestManifest, ' ');
        break;
      }
      fixture.document = next;
    }
  }
  // Decoded only now, from the finished document, so that both benchmarks verify the same payload
  // and signature.
  Envelope envelope = decodeEnvelope(fixture.document);
  fixture.payload = *decodeBase64(envelope.payload);
  fixture.signature = *decodeBase64(envelope.signature);
  return fixture;
}

// The first call builds both fixtures, whichever is asked for; both benchmarks call this ahead of
// their timed loops.
const Fixture& fixture(bool largest) {
  static const Fixture typical = makeFixture(false);
  static const Fixture big = makeFixture(true);
  return largest ? big : typical;
}

void ours(benchmark::State& state, bool largest) {
  const Fixture& f = fixture(largest);
  Publisher publisher = testing::testPublisher();
  for (auto _ : state) {
    benchmark::DoNotOptimize(verifiedRelease(f.document, publisher));
  }
  state.counters["bytes"] = static_cast<double>(f.document.size());
}

void baseline(benchmark::State& state, bool largest) {
  const Fixture& f = fixture(largest);
  const std::string& pem = testing::releaseKeys().publicKeyPem;
  // The BIO reads the PEM text in place, without copying it, and can go once the key is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Each verification needs its own initialisation, so this is part of the measured time; the
    // context and key are reused.
    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key);
    int result = EVP_DigestVerify(
        context, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
        reinterpret_cast<const unsigned char*>(f.payload.data()), f.payload.size());
    // Only 1 means a valid signature. A run marked as failed here is dropped by the collector,
    // leaving its case without a ratio.
    if (result != 1) {
      state.SkipWithError("baseline verification failed");
    }
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
}

// The second argument completes the name, as in "ours/typical", by which `runWithRatio` finds the
// pairs.
BENCHMARK_CAPTURE(ours, typical, false);
BENCHMARK_CAPTURE(baseline, typical, false);
BENCHMARK_CAPTURE(ours, largest, true);
BENCHMARK_CAPTURE(baseline, largest, true);

}  // namespace

int main(int argc, char** argv) {
  return brisvale::bench::runWithRatio("verify", argc, argv);
}
