// Fuzz target: what reaches the key check and the allowed-peers list from outside. The input
// is cut at its first NUL byte: the part before is an allowfrom value, the rest lines that a
// peer sends before (and after) its answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/access_proof.h"
#include "server/access_gate.h"
#include "server/access_list.h"
#include "tests/support/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view list = input.substr(0, nul);
  std::string_view lines =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const AddressListParse parsed = ParseAddressList(list);
  FUZZ_CHECK(parsed.list.has_value() != !parsed.error.empty());
  if (parsed.list) {
    for (const AddressRange& range : parsed.list->ranges) {
      FUZZ_CHECK(range.prefix >= 0 && range.prefix <= 32);
      FUZZ_CHECK(parsed.list->Allows(range.network));
    }
  }

  FakeClock clock;
  AccessGate gate(AccessKeys{"front of house", "stage-manager"}, clock);
  Challenge challenge = gate.Begin(0x7F000001, "00112233445566778899aabbccddeeff");
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    const Challenge::State before = challenge.state;
    const AccessGate::Verdict verdict = gate.OnLine(challenge, line);
    if (before != Challenge::State::Waiting) FUZZ_CHECK(!verdict.decided && verdict.reply.empty());
    // Only the exact proof of a key lets a connection in.
    if (challenge.state == Challenge::State::Granted) {
      const std::string full = "246#2#" + AccessProof("front of house", challenge.nonce);
      const std::string view = "246#2#" + AccessProof("stage-manager", challenge.nonce);
      FUZZ_CHECK(before != Challenge::State::Waiting || line == full || line == view);
    }
    ChallengeNonce(line);
    GrantOf(line);
    clock.Advance(1);
  }
  return 0;
}
