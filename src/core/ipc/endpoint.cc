/*
 * Starts the control endpoint from an engine's data directory. It prepares the directory, loads or
 * creates the token, reads the bind settings from the environment, binds a TCP listener and
 * records its address in "quor.port", binds a Unix socket "quor.sock", then hands both
 * non-blocking listeners to the control server. Each failing step undoes the earlier ones by
 * closing the TCP socket and removing the files already made. A non-loopback host is refused
 * unless QUOR_UNSAFE_ALLOW_REMOTE_IPC is exactly "1".
 */
#include "core/ipc/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/engine/engine.h"
#include "core/ipc/protocol.h"
#include "core/ipc/server.h"
#include "core/ipc/token.h"
#include "core/storage/fs.h"
#include "core/storage/store.h"

namespace quor {

namespace {

constexpr int kTcpBacklog = 128;
constexpr int kUnixBacklog = -1;  // the system maximum

EngineError last_errno() { return EngineError::from_errno(errno); }

// The current flags are read first so that O_NONBLOCK is added to them, not put in their place.
Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_errno();
  return ok_status();
}

// "127.0.0.1:8080" or "[::1]:8080" ("[fe80::1%2]:8080" with a scope).
std::string format_address(const sockaddr_storage& addr) {
  // INET6_ADDRSTRLEN is large enough for the text of either family.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  // Any family other than AF_INET is formatted as IPv6.
  const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
  ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  std::string out = "[";
  out += text;
  if (a.sin6_scope_id != 0) {
    out += '%';
    out += std::to_string(a.sin6_scope_id);
  }
  out += "]:";
  out += std::to_string(ntohs(a.sin6_port));
  return out;
}

struct BoundListener {
  int fd = -1;
  std::string address;  // as written to "quor.port"
};

// Resolves (host, port), binds the first address that takes it, and
// leaves the listener non-blocking.
Result<BoundListener> bind_tcp(const IpcBindSettings& settings) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Port 0, the value for an absent or invalid QUOR_IPC_PORT, lets the system choose one when
  // binding.
  const std::string port = std::to_string(settings.port);
  const int rc = ::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the resolver's code.
    if (rc == EAI_SYSTEM) return last_errno();
    return EngineError::log_io(std::string("failed to lookup address information: ") +
                               ::gai_strerror(rc));
  }
  if (found == nullptr) return EngineError::log_io("could not resolve to any addresses");

  int fd = -1;
  int last_error = 0;
  // Addresses are tried in the resolver's order and the first that completes setsockopt, bind and
  // listen wins. last_error keeps the errno of the latest failure, which is returned when none
  // succeeds.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    const int one = 1;
    // SO_REUSEADDR lets a restart bind a port still held by connections in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kTcpBacklog) == 0) {
      break;
    }
    last_error = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return EngineError::from_errno(last_error);

  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // getsockname gives the bound address, so with port 0 the port file names the port the system
  // chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    EngineError e = last_errno();
    ::close(fd);
    return e;
  }
  if (Status s = set_nonblocking(fd); !s.ok()) {
    ::close(fd);
    return s.error();
  }
  return BoundListener{fd, format_address(addr)};
}

Status write_port_file(const std::string& path, const std::string& address) {
  FileSystem& fs = default_fs();
  // A new file every start: whatever sits at the name (a hard link to a
  // file elsewhere, say) is removed, never written through.
  (void)fs.unlink(path);
  // Because the name was just removed, O_EXCL fails if something reappears there instead of
  // writing through it.
  auto fd = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd.ok()) return io_error(fd.error());
  Status s = write_all(fs, fd.value(), address + "\n");
  auto closed = fs.close(fd.value());
  // A write error wins over a close error.
  if (s.ok() && !closed.ok()) s = io_error(closed.error());
  if (!s.ok()) return s;
  // Sets exactly 0600, since the mode given to open passes through the process umask.
  if (auto r = fs.chmod(path, 0600); !r.ok()) return io_error(r.error());
  return ok_status();
}

// Replaces any socket left at `path` and listens on it, non-blocking,
// with the socket file restricted to the owner.
Result<int> bind_unix(const std::string& path) {
  (void)::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_errno();
  // Closes the socket on every error return after this point.
  auto fail = [fd](EngineError e) -> Result<int> {
    ::close(fd);
    return e;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos) {
    return fail(EngineError::log_io("paths must not contain interior null bytes"));
  }
  // len below counts a terminating null, so the path needs at least one spare byte in sun_path.
  if (path.size() >= sizeof addr.sun_path) {
    return fail(EngineError::log_io("path must be shorter than SUN_LEN"));
  }
  path.copy(addr.sun_path, path.size());
  // addr is zero-initialized, so the byte after the copied path is already the null counted here.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return fail(last_errno());
  // The socket file exists once bind succeeds, so later failures remove it as well as closing the
  // socket.
  if (::listen(fd, kUnixBacklog) != 0 || ::chmod(path.c_str(), 0600) != 0) {
    EngineError e = last_errno();
    (void)::unlink(path.c_str());
    return fail(e);
  }
  if (Status s = set_nonblocking(fd); !s.ok()) {
    (void)::unlink(path.c_str());
    return fail(s.error());
  }
  return fd;
}

std::optional<std::string_view> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  // An unset or non-UTF-8 value counts as absent, so the caller's default applies.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::string token_path(const std::string& dir) { return join_path(dir, "quor.token"); }
std::string port_path(const std::string& dir) { return join_path(dir, "quor.port"); }
std::string socket_path(const std::string& dir) { return join_path(dir, "quor.sock"); }

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

uint16_t parse_ipc_port(std::optional<std::string_view> text) {
  if (!text) return 0;
  return parse_port(*text).value_or(0);
}

Result<IpcBindSettings> ipc_bind_settings_from_env() {
  IpcBindSettings settings;
  settings.host = std::string(utf8_env("QUOR_IPC_HOST").value_or("127.0.0.1"));
  if (!is_loopback_host(settings.host)) {
    const char* allow = std::getenv("QUOR_UNSAFE_ALLOW_REMOTE_IPC");
    // Any value but "1", such as "true" or "yes", keeps the refusal.
    if (allow == nullptr || std::string_view(allow) != "1") {
      return EngineError::ipc_unavailable(
          "refusing to bind IPC to non-loopback host " + settings.host +
          "; set QUOR_UNSAFE_ALLOW_REMOTE_IPC=1 only if you understand the risk");
    }
  }
  settings.port = parse_ipc_port(utf8_env("QUOR_IPC_PORT"));
  return settings;
}

Result<std::thread> start_control_endpoint(std::shared_ptr<Engine> engine) {
  const std::string& dir = engine->data_dir();
  QUOR_TRY(prepare_data_dir(default_fs(), dir));
  auto token_text = load_or_create_token(dir);
  if (!token_text.ok()) return token_text.error();
  // The token is shared with the server as an immutable string.
  auto token = std::make_shared<const std::string>(std::move(token_text).value());
  auto settings = ipc_bind_settings_from_env();
  if (!settings.ok()) return settings.error();

  auto tcp = bind_tcp(settings.value());
  if (!tcp.ok()) return tcp.error();
  const std::string port_file = port_path(dir);
  // The port file is written before the Unix socket exists, so the failure path below must remove
  // it.
  if (Status s = write_port_file(port_file, tcp->address); !s.ok()) {
    ::close(tcp->fd);
    return s.error();
  }

  // A failed start leaves no listener behind, and no "quor.port" naming one.
  const std::string sock_file = socket_path(dir);
  auto unix_fd = bind_unix(sock_file);
  if (!unix_fd.ok()) {
    ::close(tcp->fd);
    (void)::unlink(port_file.c_str());
    return unix_fd.error();
  }

  std::vector<ControlListener> listeners{{tcp->fd, port_file}, {unix_fd.value(), sock_file}};
  auto server = start_control_server(std::move(listeners), std::move(token), std::move(engine));
  // On failure the files are removed so that no "quor.port" or "quor.sock" is left naming a
  // listener.
  if (!server.ok()) {
    (void)::unlink(port_file.c_str());
    (void)::unlink(sock_file.c_str());
  }
  return server;
}

}  // namespace quor
