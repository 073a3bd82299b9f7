#include "task/loops.hpp"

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

LoopPool::~LoopPool() {
  Stop();
  // A thread that called Stop itself was left running to the end of its handler: it may still
  // be inside its loop, which must outlive it.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::any_io_executor LoopPool::Next() {
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % Size();
  if (turn == 0) return home_;
  return contexts_[turn - 1]->get_executor();
}

void LoopPool::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& c : contexts_) c->stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() != self && t.joinable()) t.join();
  }
}

std::size_t LoopPool::ExtraForCores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 0;
}

}  // namespace bridge::task
