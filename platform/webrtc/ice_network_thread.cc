#include "platform/webrtc/ice_network_thread.h"

#include <pthread.h>

#include <future>

#include "platform/dispatch/progress.h"

namespace platform::rtc {
namespace {

gboolean dispatchWake(GSource* source, GSourceFunc callback, gpointer queue) {
  // Unready first: a task queued while the queue drains makes it ready again.
  g_source_set_ready_time(source, -1);
  return callback(queue);
}

GSourceFuncs wakeSourceFuncs = {nullptr, nullptr, dispatchWake, nullptr, nullptr, nullptr};

}  // namespace

std::shared_ptr<IceNetworkThread> IceNetworkThread::create(const std::string& name) {
  return std::shared_ptr<IceNetworkThread>(new IceNetworkThread(name));
}

// The tasks cross to the loop through our own queue and one source made before the thread
// starts, never as a source's data handed over later: the thread checkers cannot see GLib's
// own locks, and so would not see such a hand-over.
IceNetworkThread::IceNetworkThread(const std::string& name)
    : context_(g_main_context_new()),
      // Running from the start, so that run() below loops until the first quit.
      loop_(g_main_loop_new(context_.get(), TRUE)),
      tasks_(std::make_shared<TaskQueue>()),
      wake_(g_source_new(&wakeSourceFuncs, sizeof(GSource))) {
  g_source_set_callback(wake_.get(), runQueued, tasks_.get(), nullptr);
  g_source_attach(wake_.get(), context_.get());
  // The thread holds references of its own: it may outlive this object when the last owner
  // lets go of it from inside one of the loop's callbacks.
  thread_ = std::thread([context = g_main_context_ref(context_.get()),
                         loop = g_main_loop_ref(loop_.get()), tasks = tasks_, name] {
    run(context, loop, name);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  });
}

IceNetworkThread::~IceNetworkThread() {
  invoke([this] { g_main_loop_quit(loop_.get()); });
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
  g_source_destroy(wake_.get());
}

void IceNetworkThread::run(GMainContext* context, GMainLoop* loop, const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  g_main_context_push_thread_default(context);
  // As g_main_loop_run, but with a progress report after each dispatch.
  while (g_main_loop_is_running(loop)) {
    g_main_context_iteration(context, TRUE);
    notifyProgress();
  }
  g_main_context_pop_thread_default(context);
}

void IceNetworkThread::invoke(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  // The promise belongs to the queued task: a task dropped unrun still releases the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard<std::mutex> lock(tasks_->mutex);
    tasks_->pending.push_back([&task, done, echo = ProgressEcho()] {
      task();
      echo.callDone();
      done->set_value();
    });
  }
  g_source_set_ready_time(wake_.get(), 0);
  finished.wait();
}

gboolean IceNetworkThread::runQueued(gpointer data) {
  auto* queue = static_cast<TaskQueue*>(data);
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    ready.swap(queue->pending);
  }
  for (auto& task : ready) task();
  return G_SOURCE_CONTINUE;
}

bool IceNetworkThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace platform::rtc
