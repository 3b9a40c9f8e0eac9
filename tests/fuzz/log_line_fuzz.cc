// Fuzz target for the log-line decoder and the replay of decoded entries.
//
// The input is a log: lines separated by "\n". Each line must decode
// without crashing and tell a text cut short (a torn tail) from other
// errors the way the plain JSON reader does; an accepted line must encode
// and decode back to the same entry. The accepted entries are then
// replayed into a state, every timer's status is read, and the state must
// survive a snapshot round trip, as compaction relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/model.h"
#include "core/storage/record.h"
#include "fuzz_check.h"

using quor::fuzz::fail;

namespace {

void check_line(std::string_view line, quor::EngineState* state) {
  auto plain = quor::json::parse(line);
  auto entry = quor::parse_log_line(line);
  if (!entry.ok()) {
    if (!plain.ok() && plain.error().is_eof() != entry.error().is_eof()) {
      fail("error class differs from the reader's", entry.error().message);
    }
    if (plain.ok() && entry.error().is_eof()) fail("EOF error for complete JSON", line);
    return;
  }
  if (!plain.ok()) fail("record accepted where the reader fails", line);
  const std::string encoded = quor::encode_log_line(*entry);
  auto back = quor::parse_log_line(encoded);
  if (!back.ok()) fail("encoded line does not parse", back.error().message);
  if (!(*back == *entry)) fail("log line round trip differs", encoded);
  if (quor::json::to_compact(quor::log_entry_to_json(*entry)) != encoded) {
    fail("generic value differs from the line", encoded);
  }
  quor::apply(*state, entry->event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quor::fuzz::as_text(data, size);
  quor::EngineState state;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    check_line(text.substr(0, nl), &state);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }

  for (const auto& [id, timer_state] : state.states) {
    auto status = quor::status_of(state, id);
    if (!status || status->id != id || status->state != timer_state) fail("status differs", id);
  }
  const std::string snap = quor::encode_snapshot(quor::build_snapshot(state, 0));
  auto back = quor::decode_snapshot(snap);
  if (!back.ok()) fail("snapshot of a replayed state does not decode", back.error().message);
  if (!(back->state == state)) fail("replayed state differs after a snapshot", snap);
  return 0;
}
