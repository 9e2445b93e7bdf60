// Keeps the caller's cluster out of the tests. A KUBECONFIG (or an in-cluster service address) inherited
// from the shell that runs them points every cluster client, and every process the tests start, at that
// cluster: tests that write objects would write them there.
#pragma once

#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace sw::testenv {

// "NAME=value" entries that name a cluster: KUBECONFIG and the in-cluster KUBERNETES_SERVICE_* variables.
inline bool namesACluster(std::string_view entry) {
  return entry.rfind("KUBECONFIG=", 0) == 0 || entry.rfind("KUBERNETES_SERVICE_", 0) == 0;
}

// This process's environment without those entries.
inline std::vector<std::string> environmentWithoutCluster() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!namesACluster(*e)) out.emplace_back(*e);
  }
  return out;
}

// An environment block for exec: the strings and the null-terminated pointers to them. Built before
// fork, since the child may only make async-signal-safe calls.
class CleanEnvironment {
 public:
  CleanEnvironment() : entries_(environmentWithoutCluster()) {
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  CleanEnvironment(const CleanEnvironment&) = delete;
  CleanEnvironment& operator=(const CleanEnvironment&) = delete;
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// Removes those entries from this process's environment; before any other thread runs.
inline void dropClusterEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    if (namesACluster(kv)) names.emplace_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

}  // namespace sw::testenv
