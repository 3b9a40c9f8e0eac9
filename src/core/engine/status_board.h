// StatusBoard: every timer's status row as of the last change applied, for
// readers that must never wait behind the engine's run path (status() and
// list() hold the GIL while they read).
//
// The engine publishes a timer's row under its own lock whenever it has
// applied something that may change it; the board's lock is held only to
// swap or copy row pointers, never across anything that can wait, so a
// reader is delayed by at most one such swap. Rows are immutable once
// published: a reader copies the pointers and builds its answer without
// the lock. Readers see each timer as of some applied prefix of the log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/thread_annotations.h"

namespace quor {

class StatusBoard {
 public:
  // Publishes the timer's row from `state` (status_of); removes it when the
  // state has no entry for the timer. `listed` rows are the ones list()
  // answers (the timer has a definition).
  void publish(const EngineState& state, const std::string& timer_id) QUOR_EXCLUDES(mu_);
  // Publishes every timer of `state`, dropping rows of timers it lacks.
  void publish_all(const EngineState& state) QUOR_EXCLUDES(mu_);

  std::optional<TimerStatus> get(const std::string& timer_id) const QUOR_EXCLUDES(mu_);
  // The listed rows, sorted by id.
  std::vector<TimerStatus> list() const QUOR_EXCLUDES(mu_);

 private:
  struct Row {
    TimerStatus status;
    bool listed = false;
  };
  static std::shared_ptr<const Row> row_of(const EngineState& state, const std::string& timer_id);

  mutable Mutex mu_;
  TimerMap<std::shared_ptr<const Row>> rows_ QUOR_GUARDED_BY(mu_);
};

}  // namespace quor
