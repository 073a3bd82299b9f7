#include "task/loops.hpp"

#include <mutex>

namespace bridge::task {

namespace asio = boost::asio;

LoopPool::LoopPool(asio::any_io_executor home, std::size_t extra) : home_(std::move(home)) {
  for (std::size_t i = 0; i < extra; ++i) {
    // One thread per context: nothing on a loop needs a strand.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
}

LoopPool::~LoopPool() { Stop(); }

asio::any_io_executor LoopPool::Next() {
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % Size();
  if (turn == 0) return home_;
  return contexts_[turn - 1]->get_executor();
}

void LoopPool::Stop() {
  for (auto& c : contexts_) c->stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    // One of the loops' own threads never waits: two of them stopping at once would wait for
    // each other. Its loop ends when its handler returns.
    if (t.get_id() == self) return;
  }
  const std::lock_guard lock(joinMu_);  // a std::thread may be joined by one caller only
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::size_t LoopPool::ExtraForCores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 0;
}

}  // namespace bridge::task
