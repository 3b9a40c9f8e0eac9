// Fuzz target for the snapshot decoder.
//
// Any input: decoding must not crash and must tell a text cut short from
// other errors the way the plain JSON reader does. A decoded snapshot must
// encode and decode back to the same snapshot, and turning it into the
// engine's state (version checks included) must not crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/storage/record.h"
#include "core/storage/snapshot.h"
#include "fuzz_check.h"

using quor::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quor::fuzz::as_text(data, size);
  auto snap = quor::decode_snapshot(text);
  if (!snap.ok()) {
    auto plain = quor::json::parse(text);
    if (!plain.ok() && plain.error().is_eof() != snap.error().is_eof()) {
      fail("error class differs from the reader's", snap.error().message);
    }
    if (plain.ok() && snap.error().is_eof()) fail("EOF error for complete JSON", text);
    return 0;
  }
  const std::string out = quor::encode_snapshot(*snap);
  auto back = quor::decode_snapshot(out);
  if (!back.ok()) fail("encoded snapshot does not parse", back.error().message);
  if (!(*back == *snap)) fail("snapshot round trip differs", out);

  auto state = quor::state_from_snapshot(std::move(*snap));
  if (state.ok() && (back->v != 1 || (back->format_version != 1 && back->format_version != 2))) {
    fail("unsupported version accepted", out);
  }
  return 0;
}
