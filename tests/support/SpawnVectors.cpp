/*
 * Copies the program, its arguments and the merged environment into owned strings, then builds
 * null-terminated pointer arrays over them. The pointers are taken only after both string vectors
 * are complete, because growing a vector could move the strings' storage.
 */
#include "tests/support/SpawnVectors.h"

#include <algorithm>
#include <string_view>

extern char** environ;

namespace glowmark::testing {
namespace {

std::string_view nameOf(std::string_view entry) {
  // An entry with no '=' counts as a name in its entirety.
  return entry.substr(0, entry.find('='));
}

}  // namespace

SpawnVectors::SpawnVectors(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  words_.push_back(program);
  words_.insert(words_.end(), arguments.begin(), arguments.end());
  // Inherited entries whose name also appears in `environment` are dropped; the extra entries are
  // then appended in their given order, so two extras with the same name are both kept.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = nameOf(*entry);
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const std::string& extra) { return nameOf(extra) == name; });
    if (!replaced) entries_.emplace_back(*entry);
  }
  entries_.insert(entries_.end(), environment.begin(), environment.end());
  for (std::string& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
  for (std::string& entry : entries_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

}  // namespace glowmark::testing
