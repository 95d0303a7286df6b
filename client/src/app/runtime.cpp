#include "app/runtime.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <exception>
#include <thread>
#include <vector>

namespace quillmar {

Runtime::Runtime() = default;

Runtime::~Runtime() {
  session_->stop();
  workers_->stop();
  file_work_->stop();
  // Key-file work left undone holds the tasks that await it, and those hold sockets of
  // the other two contexts.
  file_work_->shutdown();
  workers_->shutdown();
  session_->shutdown();
  // Their services go now as well, so that the contexts' own destructors find nothing
  // to shut down again.
  file_work_->destroy();
  workers_->destroy();
  session_->destroy();
}

void Runtime::run(asio::awaitable<void> task, const StartWorker& start_worker) {
  auto keep_workers = asio::make_work_guard(*workers_);
  auto keep_file_work = asio::make_work_guard(*file_work_);
  std::vector<std::thread> threads;
  auto stop_workers = [&] {
    workers_->stop();
    file_work_->stop();
    for (auto& thread : threads) thread.join();
  };
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  try {
    auto body = [this] { workers_->run(); };
    for (unsigned i = 0; i < count; ++i)
      threads.push_back(start_worker ? start_worker(body) : std::thread(body));
    auto file_work = [this] { file_work_->run(); };
    threads.push_back(start_worker ? start_worker(file_work) : std::thread(file_work));
  } catch (...) {
    stop_workers();
    throw;
  }

  std::exception_ptr failure;
  asio::co_spawn(*session_, std::move(task), [this, &failure](std::exception_ptr error) {
    failure = error;
    session_->stop();
  });
  session_->run();
  stop_workers();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmar
