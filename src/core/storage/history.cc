/*
 * Keeps the carried history file in step with the snapshots that name it. settle_history runs at
 * open: it renames or removes a pending "quor.history.new" and cuts "quor.history" back to the
 * counted bytes. write_history rebuilds a trimmed history under the new name, and append_history
 * adds log bytes after the counted prefix. Each function trusts a file only after read_header
 * matches its id against the HistoryRef. Writes end in finish_file, so data is synced before a ref
 * counting it is returned.
 */
#include "core/storage/history.h"

#include <fcntl.h>

#include <cstdio>
#include <optional>
#include <random>
#include <unordered_map>

#include "core/json/json.h"
#include "core/storage/aof.h"
#include "core/storage/fs.h"
#include "core/storage/record.h"

namespace quor {

namespace {

// read_header reads only this many bytes, so a header line longer than this has no line feed in
// them and counts as no header.
constexpr size_t kMaxHeader = 256;

std::string header_line(const std::string& id) {
  // The id goes in unescaped; ids from fresh_id are hex digits only.
  return "{\"quor_history\":1,\"id\":\"" + id + "\"}\n";
}

std::string fresh_id() {
  std::random_device rd;
  // Two random draws fill the high and low halves, printed as 16 zero-padded hex digits, so buf
  // needs 17 bytes with the terminator.
  const uint64_t n = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

struct Header {
  std::string id;
  uint64_t length = 0;  // bytes of the header line, line feed included
  uint64_t size = 0;    // the whole file's
};

// The header of the history file at `path`; nullopt when the file is
// missing or does not start with a header.
Result<std::optional<Header>> read_header(FileSystem& fs, const std::string& path) {
  auto fd = fs.open(path, O_RDONLY);
  if (!fd.ok()) {
    if (fd.error().code == ENOENT) return std::optional<Header>();
    return io_error(fd.error());
  }
  char buf[kMaxHeader];
  // pread at offset 0 ignores the descriptor's position, and fstat on the same descriptor gives
  // the size of the very file whose header was read.
  auto n = fs.pread(*fd, buf, sizeof buf, 0);
  auto info = fs.fstat(*fd);
  (void)fs.close(*fd);
  if (!n.ok()) return io_error(n.error());
  if (!info.ok()) return io_error(info.error());
  const std::string_view text(buf, *n);
  const size_t lf = text.find('\n');
  // An empty or headerless file lands here: no line feed means no header rather than an error.
  if (lf == std::string_view::npos) return std::optional<Header>();
  auto v = json::parse(text.substr(0, lf));
  if (!v.ok() || !v->is_object()) return std::optional<Header>();
  const json::Value* id = v->find("id");
  // quor_history must only be present; its value is not checked.
  if (id == nullptr || !id->is_string() || v->find("quor_history") == nullptr) {
    return std::optional<Header>();
  }
  // For a 40-byte header line, lf is 39 and length is 40, the offset where records start.
  return std::optional<Header>(Header{id->as_string(), lf + 1, info->size});
}

// Appends the bytes of `logs` to the open descriptor; returns how many.
Result<uint64_t> copy_ranges(FileSystem& fs, int out, const std::vector<LogRange>& logs) {
  uint64_t copied = 0;
  // Starts as a line feed, so ranges that copy nothing add nothing.
  char last = '\n';
  char buf[64 * 1024];
  for (const LogRange& r : logs) {
    auto in = fs.open(r.path, O_RDONLY);
    if (!in.ok()) return io_error(in.error());
    uint64_t at = r.from;
    Status status;
    for (;;) {
      size_t want = sizeof buf;
      // With an end set, want is clamped to what is left: from 100 to 150 asks for 50 bytes, and
      // at or past the end it is 0.
      if (r.to) want = static_cast<size_t>(std::min<uint64_t>(want, *r.to > at ? *r.to - at : 0));
      if (want == 0) break;
      auto n = fs.pread(*in, buf, want, at);
      if (!n.ok()) {
        status = io_error(n.error());
        break;
      }
      // Zero bytes means end of file, which ends ranges without `to` or whose `to` lies past the
      // end.
      if (*n == 0) break;
      status = write_all(fs, out, std::string_view(buf, *n));
      if (!status.ok()) break;
      at += *n;
      copied += *n;
      last = buf[*n - 1];
    }
    (void)fs.close(*in);
    // The input is closed before an error returns, so no descriptor leaks.
    QUOR_TRY(status);
    // A last line without its line feed still ends where the next begins.
    if (last != '\n') {
      QUOR_TRY(write_all(fs, out, "\n"));
      // The added line feed is counted, so the caller's byte count matches the file.
      ++copied;
      last = '\n';
    }
  }
  return copied;
}

// Writes, syncs and closes `fd`; the first error wins.
Status finish_file(FileSystem& fs, int fd, Status written) {
  // Sync only follows a good write; close always runs, but its error is reported only when nothing
  // failed before.
  if (written.ok()) {
    auto synced = fs.sync(fd);
    if (!synced.ok()) written = io_error(synced.error());
  }
  auto closed = fs.close(fd);
  if (written.ok() && !closed.ok()) written = io_error(closed.error());
  return written;
}

}  // namespace

Result<HistoryRef> settle_history(FileSystem& fs, const std::string& dir, const HistoryRef& ref) {
  const std::string main = join_path(dir, kHistoryFile);
  const std::string fresh = join_path(dir, kHistoryNewFile);
  auto fresh_header = read_header(fs, fresh);
  if (!fresh_header.ok()) return std::move(fresh_header).error();
  // The new file is settled before main is read, since renaming it replaces main.
  if (*fresh_header) {
    // A matching id means the snapshot naming the new file was written; otherwise that compaction
    // never reached its snapshot and the file is discarded.
    if (!ref.id.empty() && (*fresh_header)->id == ref.id) {
      auto renamed = fs.rename(fresh, main);
      if (!renamed.ok()) return io_error(renamed.error());
    } else {
      auto removed = fs.unlink(fresh);
      if (!removed.ok()) return io_error(removed.error());
    }
    // Syncing the directory makes the rename or removal survive a crash; an empty dir means the
    // current one.
    QUOR_TRY(sync_dir(fs, dir.empty() ? "." : dir));
  }
  if (ref.id.empty()) return HistoryRef{};

  auto header = read_header(fs, main);
  if (!header.ok()) return std::move(header).error();
  // A file shorter than ref.bytes has lost records the snapshot counts, so it cannot serve.
  if (!*header || (*header)->id != ref.id || (*header)->size < ref.bytes) {
    std::string warning = "[quor] WARNING: " + main +
                          " does not hold the history the snapshot names; history starts "
                          "with the log\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    return HistoryRef{};
  }
  // Example: ref.bytes 5000 and size 5300 cut the trailing 300 bytes.
  if ((*header)->size > ref.bytes) {
    // Records of an interrupted compaction that no snapshot counts.
    auto fd = fs.open(main, O_WRONLY);
    if (!fd.ok()) return io_error(fd.error());
    Status cut;
    // A failed truncate still goes through finish_file, so the descriptor is closed and nothing is
    // synced.
    if (auto t = fs.truncate(*fd, ref.bytes); !t.ok()) cut = io_error(t.error());
    QUOR_TRY(finish_file(fs, *fd, std::move(cut)));
  }
  return ref;
}

Status scan_history(FileSystem& fs, const std::string& dir,
                    const std::function<void(LogEntry&&)>& fn) {
  const std::string path = join_path(dir, kHistoryFile);
  auto header = read_header(fs, path);
  if (!header.ok()) return std::move(header).error();
  if (!*header) return ok_status();
  // Records start right after the header line.
  auto tail = scan_log(fs, path, (*header)->length, fn);
  if (!tail.ok()) return std::move(tail).error();
  return ok_status();
}

Result<HistoryRef> write_history(FileSystem& fs, const std::string& dir, const HistoryRef& prev,
                                 const std::vector<LogRange>& logs, const EngineState& state,
                                 Instant now, const HistoryPolicy& policy) {
  struct Item {
    std::string line;
    uint32_t timer;
    Instant ts;
  };
  std::vector<Item> items;
  std::unordered_map<std::string, uint32_t> index;
  std::vector<std::optional<Instant>> cancelled_at;
  auto collect = [&](LogEntry&& e) {
    const std::string& id = event_timer_id(e.event);
    // Each timer id gets a dense number in first-seen order; cancelled_at grows in step, so both
    // index the same way.
    auto [it, added] = index.try_emplace(id, static_cast<uint32_t>(cancelled_at.size()));
    if (added) cancelled_at.emplace_back();
    // A later cancel overwrites an earlier one, leaving the latest cancel time seen.
    if (std::holds_alternative<TimerCancelled>(e.event)) cancelled_at[it->second] = e.ts;
    std::string line;
    encode_log_line(e, &line);
    line.push_back('\n');
    items.push_back(Item{std::move(line), it->second, e.ts});
  };
  // The previous history comes first, then each log range, so items stay in file order.
  if (!prev.id.empty()) QUOR_TRY(scan_history(fs, dir, collect));
  for (const LogRange& r : logs) {
    auto tail = scan_log_range(fs, r.path, r.from, r.to, collect);
    if (!tail.ok()) return std::move(tail).error();
  }

  // Newest first: each timer's last records, then the recent ones while
  // the bound lasts.
  const Instant cutoff =
      Instant::from_unix(now.unix_seconds() - policy.recent_seconds, now.nanos()).value_or(now);
  // A timer is dropped only when the state still has it cancelled and its last seen cancel is
  // before the cutoff (now minus recent_seconds, or now if that instant cannot be formed).
  std::vector<bool> dropped(cancelled_at.size(), false);
  for (const auto& [id, i] : index) {
    auto st = state.states.find(id);
    dropped[i] = st != state.states.end() && st->second == TimerState::kCancelled &&
                 cancelled_at[i] && *cancelled_at[i] < cutoff;
  }
  std::vector<size_t> seen(cancelled_at.size(), 0);
  std::vector<bool> keep(items.size(), false);
  size_t recent_left = policy.recent_bound;
  // Walking backwards keeps the newest: with per_timer 100, a timer with 150 records keeps its
  // last 100, and the older 50 only while younger than the cutoff and the recent bound lasts.
  for (size_t k = items.size(); k-- > 0;) {
    const Item& item = items[k];
    if (dropped[item.timer]) continue;
    if (++seen[item.timer] <= policy.per_timer) {
      keep[k] = true;
    } else if (recent_left > 0 && !(item.ts < cutoff)) {
      keep[k] = true;
      --recent_left;
    }
  }

  HistoryRef out{fresh_id(), 0};
  std::string text = header_line(out.id);
  for (size_t k = 0; k < items.size(); ++k) {
    if (keep[k]) text += items[k].line;
  }
  // The kept lines are already copied into text.
  items.clear();
  const std::string path = join_path(dir, kHistoryNewFile);
  (void)fs.unlink(path);
  auto fd = fs.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return io_error(fd.error());
  QUOR_TRY(finish_file(fs, *fd, write_all(fs, *fd, text)));
  // The count includes the header, matching the size settle_history compares.
  out.bytes = text.size();
  return out;
}

Result<HistoryRef> append_history(FileSystem& fs, const std::string& dir, const HistoryRef& ref,
                                  const std::vector<LogRange>& logs) {
  if (ref.id.empty()) return ref;
  const std::string path = join_path(dir, kHistoryFile);
  auto fd = fs.open(path, O_WRONLY);
  if (!fd.ok()) return io_error(fd.error());
  // Whatever an interrupted append left past the counted bytes goes first.
  Status written;
  // Cutting to ref.bytes first drops what an interrupted append left past the counted bytes.
  if (auto t = fs.truncate(*fd, ref.bytes); !t.ok()) written = io_error(t.error());
  uint64_t copied = 0;
  if (written.ok()) {
    // The descriptor is opened without O_APPEND, so the position must be set to the counted end.
    auto pos = fs.seek(*fd, static_cast<int64_t>(ref.bytes), SEEK_SET);
    if (!pos.ok()) written = io_error(pos.error());
  }
  if (written.ok()) {
    auto n = copy_ranges(fs, *fd, logs);
    if (n.ok()) {
      copied = *n;
    } else {
      written = std::move(n).error();
    }
  }
  QUOR_TRY(finish_file(fs, *fd, std::move(written)));
  // With nothing copied this is ref unchanged.
  return HistoryRef{ref.id, ref.bytes + copied};
}

}  // namespace quor
