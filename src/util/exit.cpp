#include "util/exit.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace bridge::util {

namespace {

struct Hooks {
  std::mutex mu;
  std::vector<std::function<void()>> list;
};

// Never destroyed: Exit reads it while static objects may already be going.
Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

}  // namespace

void BeforeExit(std::function<void()> hook) {
  Hooks& h = hooks();
  const std::lock_guard lock(h.mu);
  h.list.push_back(std::move(hook));
}

void Exit(int status) {
  std::vector<std::function<void()>> run;
  {
    Hooks& h = hooks();
    const std::lock_guard lock(h.mu);
    run.swap(h.list);  // a second Exit, on another thread, finds none left to run
  }
  for (auto it = run.rbegin(); it != run.rend(); ++it) (*it)();
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

}  // namespace bridge::util
