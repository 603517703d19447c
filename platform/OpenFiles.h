#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace glowmark {

// Per file, the processes that hold it open for writing; keyed by the path the kernel reports for the
// descriptor, which names the file itself (links resolved).
using FileWriters = std::map<std::string, std::set<pid_t>, std::less<>>;

// Which files certain processes of this user are writing. Reads what the system tells about processes
// only; never opens the files themselves.
class OpenFiles {
 public:
  virtual ~OpenFiles() = default;
  // The files, among those `wanted` accepts, that this user's processes whose executable is named
  // `executable` hold open for writing. A process that ends or cannot be read meanwhile is left out.
  // Safe on any one thread at a time.
  virtual FileWriters writers(std::string_view executable,
                              const std::function<bool(std::string_view path)>& wanted) = 0;
  // The process's parent, its parent's parent and so on, nearest first, as far as they can be read;
  // empty where the system tells nothing of parents.
  virtual std::vector<pid_t> ancestors(pid_t /*process*/) { return {}; }
};

}  // namespace glowmark
