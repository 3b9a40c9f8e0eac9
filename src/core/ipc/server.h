// ControlServer: serves control connections for the endpoint's listeners
// with a fixed number of threads, whatever the number of peers.
//
// One poller thread accepts connections on every listener and reads the
// request lines of all of them (non-blocking, epoll). A connection whose
// line is complete is handed to a small fixed pool that parses it, runs the
// command, writes the reply and closes it. Open connections are capped;
// when the cap is reached, or the process runs out of descriptors, the
// connection that has been waiting longest for its line is closed to make
// room. A connection that has not delivered its line by the deadline is
// closed without a reply. The reply has one whole deadline of its own,
// counted from when it is ready: a peer that has not taken all of it by
// then is cut off, so that a slow reader holds a worker no longer than that.
//
// A listener stops when its liveness file (the discovery file "quor.port"
// or "quor.sock") is gone; the poller looks every 50 ms. When the last
// listener has stopped, the poller closes the connections still being
// read, waits for the pool to finish the requests it holds, drops its
// engine reference and ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/protocol.h"
#include "core/result.h"

namespace quor {

class Engine;

struct ControlListener {
  int fd = -1;                // a listening socket, non-blocking
  std::string liveness_path;  // the listener stops once this is gone
};

struct ControlServerOptions {
  size_t workers = 4;
  // Most connections open at once (being read, queued or being answered);
  // 0 picks default_connection_cap().
  size_t max_connections = 0;
  // For delivering the request line, and again for taking the reply.
  std::chrono::milliseconds deadline = kRequestDeadline;
};

// Half the process's soft descriptor limit, between 16 and 4,096: room is
// left for the log, the interpreter and everything else in the process.
size_t default_connection_cap();

// Takes ownership of the listeners and starts the poller thread, which
// the caller joins after deleting the liveness files. On failure the
// listeners are closed.
Result<std::thread> start_control_server(std::vector<ControlListener> listeners,
                                         std::shared_ptr<const std::string> token,
                                         std::shared_ptr<Engine> engine,
                                         ControlServerOptions options = {});

}  // namespace quor
