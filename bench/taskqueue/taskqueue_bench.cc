// Tasks per second pushed from 4 threads and run on one consumer, and the push-to-run latency
// of a single task on an idle queue: the event engine's task queue (socket-pair wake-up, run
// on the libevent loop) beside a plain mutex-and-condition-variable queue with its own thread.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "native/core_log.h"
#include "native/event_engine.h"

namespace {

using Task = std::function<void()>;

constexpr int kProducers = 4;
constexpr int kTasksPerProducer = 250'000;
constexpr int kLatencySamples = 20'000;

// The baseline: producers append under a mutex and wake the one consumer thread.
class CondVarQueue {
 public:
  CondVarQueue() : consumer_([this] { run(); }) {}
  ~CondVarQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    consumer_.join();
  }
  void post(Task task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread consumer_;
};

struct Figures {
  double tasksPerSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
};

// `post` hands a task to the queue under test; tasks run one at a time on its consumer.
Figures measure(const std::function<void(Task)>& post) {
  Figures figures;
  constexpr int total = kProducers * kTasksPerProducer;
  std::atomic<int> ran{0};
  const auto started = bench::Clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kTasksPerProducer; ++i)
        post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
    });
  }
  for (auto& producer : producers) producer.join();
  while (ran.load() < total) std::this_thread::yield();
  figures.tasksPerSecond = total / (bench::millisBetween(started, bench::Clock::now()) / 1000.0);

  std::vector<double> latencies;
  latencies.reserve(kLatencySamples);
  for (int i = 0; i < kLatencySamples; ++i) {
    std::atomic<bool> done{false};
    const auto pushed = bench::Clock::now();
    double latency = 0;
    post([&] {
      latency = bench::millisBetween(pushed, bench::Clock::now()) * 1000.0;
      done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
    latencies.push_back(latency);
  }
  figures.p50Us = bench::percentile(latencies, 0.5);
  figures.p99Us = bench::percentile(latencies, 0.99);
  return figures;
}

void print(const char* name, const Figures& f) {
  std::printf("%-28s %12.0f tasks/s   push-to-run p50 %7.1f us   p99 %7.1f us\n", name,
              f.tasksPerSecond, f.p50Us, f.p99Us);
}

}  // namespace

int main() {
  setCoreLogThreshold(kCoreLogError);
  std::printf("%d producer threads x %d tasks; latency over %d single tasks on an idle queue\n",
              kProducers, kTasksPerProducer, kLatencySamples);
  Figures engine;
  // Pushes whose wake-up byte found the socket pair full; their tasks still run.
  std::atomic<int> unwoken{0};
  {
    auto loop = EventEngine::create();
    if (!loop->hasTaskQueue()) {
      std::fprintf(stderr, "the event engine has no task queue\n");
      return 1;
    }
    engine = measure([&](Task task) {
      if (loop->post(std::move(task)) != 0) ++unwoken;
    });
  }
  Figures baseline;
  {
    CondVarQueue queue;
    baseline = measure([&](Task task) { queue.post(std::move(task)); });
  }
  print("event engine task queue", engine);
  print("mutex + condition variable", baseline);
  std::printf("engine pushes whose wake-up byte did not fit in the socket pair: %d\n",
              unwoken.load());
  std::printf("ratio (engine / baseline): throughput %.2fx, p50 %.2fx, p99 %.2fx\n",
              engine.tasksPerSecond / baseline.tasksPerSecond, engine.p50Us / baseline.p50Us,
              engine.p99Us / baseline.p99Us);
  return 0;
}
