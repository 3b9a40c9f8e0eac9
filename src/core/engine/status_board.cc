/*
 * Builds each timer's status row from the engine state and keeps the rows as shared immutable
 * pointers in `rows_`. Writers build rows before taking the board's lock and only swap pointers
 * under it. Readers copy pointers under the lock and copy statuses after releasing it.
 */
#include "core/engine/status_board.h"

#include <algorithm>
#include <utility>

namespace quor {

// Null when status_of has no status for the timer. `listed` is whether `specs` holds a definition,
// so a timer with state but no definition is still answered by get() but left out of list().
std::shared_ptr<const StatusBoard::Row> StatusBoard::row_of(const EngineState& state,
                                                            const std::string& timer_id) {
  std::optional<TimerStatus> st = status_of(state, timer_id);
  if (!st) return nullptr;
  auto row = std::make_shared<Row>();
  row->status = std::move(*st);
  row->listed = state.specs.count(timer_id) != 0;
  return row;
}

void StatusBoard::publish(const EngineState& state, const std::string& timer_id) {
  std::shared_ptr<const Row> row = row_of(state, timer_id);
  {
    MutexLock lk(mu_);
    if (row) {
      // The old row is released after the lock, by `row`.
      rows_[timer_id].swap(row);
    } else if (auto it = rows_.find(timer_id); it != rows_.end()) {
      // Moving the removed row into `row` means it is released after the lock is let go, as in the
      // swap case.
      row = std::move(it->second);
      rows_.erase(it);
    }
  }
}

void StatusBoard::publish_all(const EngineState& state) {
  // The whole new map is built before locking, and timers without a status are dropped. The old
  // map is swapped into `rows`, which was declared before `lk`, so it is destroyed after the lock
  // is released.
  TimerMap<std::shared_ptr<const Row>> rows;
  rows.reserve(state.states.size());
  for (const auto& [id, st] : state.states) {
    if (auto row = row_of(state, id)) rows.emplace(id, std::move(row));
  }
  MutexLock lk(mu_);
  rows_.swap(rows);
}

std::optional<TimerStatus> StatusBoard::get(const std::string& timer_id) const {
  std::shared_ptr<const Row> row;
  {
    MutexLock lk(mu_);
    auto it = rows_.find(timer_id);
    if (it == rows_.end()) return std::nullopt;
    row = it->second;
  }
  // Only the pointer was copied under the lock; the status is copied here, outside it.
  return row->status;
}

std::vector<TimerStatus> StatusBoard::list() const {
  std::vector<std::shared_ptr<const Row>> rows;
  {
    MutexLock lk(mu_);
    rows.reserve(rows_.size());
    for (const auto& [id, row] : rows_) {
      if (row->listed) rows.push_back(row);
    }
  }
  std::vector<TimerStatus> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row->status);
  std::sort(out.begin(), out.end(),
            [](const TimerStatus& a, const TimerStatus& b) { return a.id < b.id; });
  return out;
}

}  // namespace quor
