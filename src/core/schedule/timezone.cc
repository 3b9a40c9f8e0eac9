#include "core/schedule/timezone.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/thread_annotations.h"

namespace quor {

namespace {

std::string zoneinfo_dir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? std::string(dir) : std::string("/usr/share/zoneinfo");
}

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

[[maybe_unused]] const int g_atfork = ::pthread_atfork(nullptr, nullptr, &remake_cache_in_child);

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
  std::string dir = zoneinfo_dir();
  if (!names) {
    auto read = std::make_shared<ZoneNames>();
    read->listed = read_database_names(dir, &read->names);
    MutexLock lock(c.mu);
    if (!c.names) c.names = std::move(read);  // another thread may have been first
    names = c.names;
  }
  bool known = names->listed ? names->names.count(name) > 0 : is_plain_zone_file(dir, name);
  cctz::time_zone tz;
  // Only database names reach cctz, which would also take "localtime",
  // offsets and paths. The cache stays bounded by the database's size.
  if (!known || !cctz::load_time_zone(name, &tz)) return EngineError::invalid_timezone(name);
  MutexLock lock(c.mu);
  at_step(ZoneLoadStep::kStoring);
  return c.zones.try_emplace(name, tz).first->second;
}

}  // namespace quor
