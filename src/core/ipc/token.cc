#include "core/ipc/token.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/ipc/endpoint.h"
#include "core/ipc/protocol.h"
#include "core/storage/fs.h"
#include "core/text.h"

namespace quor {

namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxEntropyRequest = 256;  // getentropy's limit per call

Result<std::string> read_token(FileSystem& fs, const std::string& path) {
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return io_error(fd.error());
  std::string text;
  char buf[4096];
  while (true) {
    auto n = fs.read(fd.value(), buf, sizeof buf);
    if (!n.ok()) {
      (void)fs.close(fd.value());
      return io_error(n.error());
    }
    if (n.value() == 0) break;
    text.append(buf, n.value());
  }
  (void)fs.close(fd.value());
  if (!is_valid_utf8(text)) return EngineError::log_io("stream did not contain valid UTF-8");
  return std::string(trim_unicode_space(text));
}

// Writes the token to "quor.token.tmp" (created afresh, owner-only from the
// first moment), syncs it, renames it over `path` and syncs the directory:
// "quor.token" is never seen empty or partly written, even after a crash.
Status write_new_token(FileSystem& fs, const std::string& dir, const std::string& path,
                       const std::string& token) {
  const std::string tmp = join_path(dir, "quor.token.tmp");
  (void)fs.unlink(tmp);
  auto fd = fs.open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return io_error(fd.error());
  Status s = write_all(fs, fd.value(), token + "\n");
  if (s.ok()) {
    if (auto r = fs.sync(fd.value()); !r.ok()) s = io_error(r.error());
  }
  auto closed = fs.close(fd.value());
  if (s.ok() && !closed.ok()) s = io_error(closed.error());
  if (s.ok()) {
    if (auto r = fs.rename(tmp, path); !r.ok()) s = io_error(r.error());
  }
  if (!s.ok()) {
    (void)fs.unlink(tmp);
    return s;
  }
  return sync_dir(fs, dir.empty() ? "." : dir);
}

}  // namespace

Result<std::string> generate_token() {
  unsigned char bytes[kTokenBytes];
  for (size_t done = 0; done < kTokenBytes;) {
    const size_t n = std::min(kMaxEntropyRequest, kTokenBytes - done);
    if (::getentropy(bytes + done, n) != 0) {
      return EngineError::ipc_unavailable("failed to generate token: " + os_error_text(errno));
    }
    done += n;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

Result<std::string> load_or_create_token(const std::string& dir) {
  FileSystem& fs = default_fs();
  const std::string path = token_path(dir);
  if (auto info = fs.lstat(path); info.ok()) {
    auto text = read_token(fs, path);
    if (!text.ok()) return text;
    // An empty token would let anyone in: such a file (left by a crash,
    // say) is replaced below like a missing one.
    if (!text->empty()) {
      if ((info->mode & 077) != 0) {
        if (auto r = fs.chmod(path, 0600); !r.ok()) return io_error(r.error());
      }
      return text;
    }
  }
  auto token = generate_token();
  if (!token.ok()) return token.error();
  QUOR_TRY(write_new_token(fs, dir, path, token.value()));
  return token;
}

}  // namespace quor
