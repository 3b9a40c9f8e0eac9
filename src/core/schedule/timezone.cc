#include "core/schedule/timezone.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <cctz/zone_info_source.h>

#include "core/schedule/tzif.h"
#include "core/thread_annotations.h"

namespace quor {

namespace {

// The zone and link names listed in the database's "tzdata.zi": lines
// "Z <name> ..." and "L <target> <name>". False when the file is missing.
bool read_database_names(const std::string& dir, std::unordered_set<std::string>* names) {
  FILE* f = std::fopen((dir + "/tzdata.zi").c_str(), "re");
  if (!f) return false;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    if ((line[0] != 'Z' && line[0] != 'L') || line[1] != ' ') continue;
    std::string_view rest(line + 2);
    auto next_word = [&rest]() {
      size_t b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) return std::string_view();
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\r\n");
      std::string_view word = rest.substr(0, e);
      rest.remove_prefix(word.size());
      return word;
    };
    std::string_view name = next_word();
    if (line[0] == 'L') name = next_word();
    if (!name.empty()) names->emplace(name);
  }
  std::fclose(f);
  return !names->empty();
}

// Without tzdata.zi: a plain relative name of a TZif file in the directory.
bool is_plain_zone_file(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "localtime" || name == "posixrules") return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = std::string_view(name).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    if (start == 0 && (part == "posix" || part == "right")) return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '+' || c == '-';
      if (!ok) return false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string path = dir + "/" + name;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char magic[4] = {};
  bool tzif = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "TZif", 4) == 0;
  std::fclose(f);
  return tzif;
}

// A directory holds a database when it has the name list or a UTC zone file.
bool holds_database(const std::string& dir) {
  struct stat st;
  if (::stat((dir + "/tzdata.zi").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return is_plain_zone_file(dir, "UTC") || is_plain_zone_file(dir, "Etc/UTC");
}

// Zone files are loaded by absolute path, so cctz never consults $TZDIR on
// its own and names and files come from the same directory.
std::string absolute_dir(const std::string& dir) {
  if (dir.empty() || dir.front() == '/') return dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return dir;
  return std::string(cwd) + "/" + dir;
}

// A zone file held in memory.
class BufferSource : public cctz::ZoneInfoSource {
 public:
  explicit BufferSource(std::string data) : data_(std::move(data)) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    if (offset > data_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// cctz reads every zone file through this hook: a slim file is handed over
// expanded (see tzif.h), any other file as cctz would read it.
std::unique_ptr<cctz::ZoneInfoSource> expanding_source(
    const std::string& path,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& fallback) {
  if (FILE* f = path.empty() || path.front() != '/' ? nullptr : std::fopen(path.c_str(), "re")) {
    std::string data;
    char buf[8192];
    size_t n = 0;
    while (data.size() < (1u << 20) && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      data.append(buf, n);
    }
    std::fclose(f);
    if (auto expanded = expand_slim_tzif(data)) {
      return std::make_unique<BufferSource>(std::move(*expanded));
    }
  }
  return fallback(path);
}

// Set once at import and read by any thread; lock-free so that a fork
// never inherits them locked. Replaced strings are leaked on purpose: a
// reader may still hold one.
std::atomic<const std::string*> g_package_dir{nullptr};
std::atomic<const ZoneInfoSource*> g_source{nullptr};

// The names the database lists, read once; never changed once read.
struct ZoneNames {
  bool listed = false;  // false: no tzdata.zi, names are checked as plain files
  std::unordered_set<std::string> names;
};

// The lock is held only around the two fields, never while a file is read,
// so that no lookup waits on another's disk.
struct ZoneCache {
  Mutex mu;
  std::shared_ptr<const ZoneNames> names QUOR_GUARDED_BY(mu);
  std::unordered_map<std::string, cctz::time_zone> zones QUOR_GUARDED_BY(mu);
};

// Never destroyed: used until exit. Made when the library is loaded, before
// any thread can look a zone up.
ZoneCache* const g_cache = new ZoneCache;

std::atomic<void (*)(ZoneLoadStep)> g_load_hook{nullptr};

void at_step(ZoneLoadStep step) {
  if (auto hook = g_load_hook.load(std::memory_order_acquire)) hook(step);
}

// A forked child has only the thread that forked. Another thread of the
// parent may have held the lock or been changing the maps at that moment,
// so the child starts from a fresh, empty cache in the same place; the old
// contents are abandoned, not destroyed.
void remake_cache_in_child() { new (g_cache) ZoneCache; }

// cctz holds a lock of its own while it reads a zone file. Loads go one at
// a time under g_load_mu, and a fork waits for the load in progress (its
// prepare handler takes g_load_mu), so a forked child never inherits cctz's
// lock held by a thread it does not have.
Mutex* const g_load_mu = new Mutex;

bool load_zone_file(const std::string& path, cctz::time_zone* tz) {
  MutexLock lock(*g_load_mu);
  return cctz::load_time_zone(path, tz);
}

void before_fork() QUOR_NO_THREAD_SAFETY_ANALYSIS { g_load_mu->lock(); }
void after_fork_in_parent() QUOR_NO_THREAD_SAFETY_ANALYSIS { g_load_mu->unlock(); }
void after_fork_in_child() QUOR_NO_THREAD_SAFETY_ANALYSIS {
  g_load_mu->unlock();  // taken by this very thread in before_fork()
  remake_cache_in_child();
}

[[maybe_unused]] const int g_atfork =
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

void set_zone_load_hook_for_testing(void (*hook)(ZoneLoadStep)) {
  g_load_hook.store(hook, std::memory_order_release);
}

Result<cctz::time_zone> find_time_zone(const std::string& name) {
  ZoneCache& c = *g_cache;
  std::shared_ptr<const ZoneNames> names;
  {
    MutexLock lock(c.mu);
    if (auto it = c.zones.find(name); it != c.zones.end()) return it->second;
    names = c.names;
  }
  at_step(ZoneLoadStep::kReading);
  const std::string& dir = zoneinfo_source().dir;
  if (!names) {
    auto read = std::make_shared<ZoneNames>();
    read->listed = read_database_names(dir, &read->names);
    MutexLock lock(c.mu);
    if (!c.names) c.names = std::move(read);  // another thread may have been first
    names = c.names;
  }
  bool known = names->listed ? names->names.count(name) > 0 : is_plain_zone_file(dir, name);
  cctz::time_zone tz;
  if (!known && name == "UTC") {
    // The default zone works without any database.
    tz = cctz::utc_time_zone();
  } else if (!known || !load_zone_file(dir + "/" + name, &tz)) {
    // Only database names reach cctz, which would also take "localtime",
    // offsets and paths. The cache stays bounded by the database's size.
    return EngineError::invalid_timezone(name);
  }
  MutexLock lock(c.mu);
  at_step(ZoneLoadStep::kStoring);
  return c.zones.try_emplace(name, tz).first->second;
}

const char* ZoneInfoSource::kind_name() const {
  switch (kind) {
    case kSystem:
      return "system";
    case kPackage:
      return "tzdata";
    case kNone:
      break;
  }
  return "none";
}

ZoneInfoSource choose_zoneinfo_source(const char* tzdir, const std::string& package_dir) {
  const std::string system = absolute_dir(tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo");
  if (holds_database(system)) return {ZoneInfoSource::kSystem, system};
  if (!package_dir.empty()) {
    std::string package = absolute_dir(package_dir);
    if (holds_database(package)) return {ZoneInfoSource::kPackage, std::move(package)};
  }
  return {ZoneInfoSource::kNone, system};
}

void set_package_zoneinfo_dir(const std::string& dir) {
  g_package_dir.store(new std::string(dir), std::memory_order_release);
}

const ZoneInfoSource& zoneinfo_source() {
  // Installed before the first zone is loaded (every load asks for the
  // source first).
  static const bool hooked = (cctz_extension::zone_info_source_factory = expanding_source, true);
  (void)hooked;
  if (const ZoneInfoSource* s = g_source.load(std::memory_order_acquire)) return *s;
  const std::string* package = g_package_dir.load(std::memory_order_acquire);
  auto* chosen = new ZoneInfoSource(
      choose_zoneinfo_source(std::getenv("TZDIR"), package ? *package : std::string()));
  const ZoneInfoSource* first = nullptr;
  if (!g_source.compare_exchange_strong(first, chosen, std::memory_order_acq_rel)) {
    delete chosen;  // another thread chose first; both read the same places
    return *first;
  }
  return *chosen;
}

}  // namespace quor
