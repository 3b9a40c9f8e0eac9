/*
 * Writes, reads and checks the snapshot file. write_snapshot encodes the state and its extras into
 * a temporary file, syncs and closes it, then renames it over the snapshot and syncs the
 * directory, so a crash leaves either the previous file or the new one in place. load_snapshot
 * reads a file whole and decodes it without checking versions; state_from_snapshot then checks
 * them and unpacks the state, offset and extras.
 */
#include "core/storage/snapshot.h"

#include <fcntl.h>

#include "core/storage/fs.h"
#include "core/storage/store.h"

namespace quor {

Status write_snapshot(FileSystem& fs, const std::string& dir, const EngineState& state,
                      uint64_t last_aof_offset, const SnapshotExtras& extras) {
  QUOR_TRY(mkdirs(fs, dir, 0700));
  Snapshot snapshot = build_snapshot(state, last_aof_offset);
  snapshot.format_version = extras.format_version;
  snapshot.history_id = extras.history_id;
  snapshot.history_bytes = extras.history_bytes;
  std::string text = encode_snapshot(snapshot);
  // The file ends with a newline, which encode_snapshot leaves out.
  text.push_back('\n');

  const std::string tmp = join_path(dir, kSnapshotTmpFile);
  // A fresh file every time: whatever sits at the temporary name (a link
  // to a file elsewhere, say) is removed, not written through.
  (void)fs.unlink(tmp);
  // O_EXCL makes the open fail, rather than reuse the file, if something reappears at the name
  // after the unlink.
  auto fd = fs.open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return io_error(fd.error());
  Status written = write_all(fs, *fd, text);
  if (written.ok()) {
    auto synced = fs.sync(*fd);
    if (!synced.ok()) written = io_error(synced.error());
  }
  // The descriptor is closed on every path, and a write or sync error is reported ahead of a close
  // error.
  auto closed = fs.close(*fd);
  if (!written.ok()) return written;
  if (!closed.ok()) return io_error(closed.error());

  auto renamed = fs.rename(tmp, join_path(dir, kSnapshotFile));
  if (!renamed.ok()) return io_error(renamed.error());
  // An empty dir stands for the current directory, where the renamed file now sits.
  return sync_dir(fs, dir.empty() ? "." : dir);
}

Result<Snapshot> load_snapshot(FileSystem& fs, const std::string& path) {
  auto fd = fs.open(path, O_RDONLY);
  if (!fd.ok()) return io_error(fd.error());
  auto cannot_read = [&](const std::string& why) {
    return EngineError::invalid_snapshot("cannot read " + path + ": " + why);
  };
  std::string text;
  auto info = fs.fstat(*fd);
  // The size only presizes the buffer, since reading goes on until read returns 0; a failed fstat,
  // or a file grown since, is still read in full.
  if (info.ok()) text.reserve(info->size);
  char buf[8192];
  for (;;) {
    auto n = fs.read(*fd, buf, sizeof buf);
    if (!n.ok()) {
      (void)fs.close(*fd);
      return cannot_read(os_error_text(n.error().code));
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)fs.close(*fd);
  auto snapshot = decode_snapshot(text);
  if (!snapshot.ok()) return cannot_read(snapshot.error().message);
  return std::move(snapshot).value();
}

Result<SnapshotState> state_from_snapshot(Snapshot snapshot) {
  if (snapshot.v != 1) {
    return EngineError::invalid_snapshot("unsupported snapshot version " +
                                         std::to_string(snapshot.v));
  }
  if (snapshot.format_version != 1 && snapshot.format_version != 2) {
    return EngineError::invalid_snapshot("unsupported storage format version " +
                                         std::to_string(snapshot.format_version));
  }
  SnapshotState out;
  out.state = std::move(snapshot.state);
  // Clearing keeps bindings empty whatever the decoded state holds, as snapshots never carry them.
  out.state.bindings.clear();
  out.last_aof_offset = snapshot.last_aof_offset;
  out.created_at = snapshot.created_at;
  out.extras.format_version = snapshot.format_version;
  out.extras.history_id = std::move(snapshot.history_id);
  out.extras.history_bytes = snapshot.history_bytes;
  return out;
}

}  // namespace quor
