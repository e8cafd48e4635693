#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::rtc {

// The thread that runs libnice's main context: every ICE agent's sockets, timers and
// callbacks are served there, so that nothing of ICE runs on the signalling thread or blocks
// an engine thread. One is shared by all the ICE transports of a factory; each transport holds
// it, so the loop outlives every agent on it.
class IceNetworkThread {
 public:
  static std::shared_ptr<IceNetworkThread> create(const std::string& name = "rtc-ice");
  ~IceNetworkThread();  // stops the loop and joins the thread
  IceNetworkThread(const IceNetworkThread&) = delete;
  IceNetworkThread& operator=(const IceNetworkThread&) = delete;

  GMainContext* context() const { return context_.get(); }
  // Runs the task on the loop's thread and waits for it; inline when already on it.
  void invoke(const std::function<void()>& task);
  bool isCurrent() const;

 private:
  struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
  };
  struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
  };
  struct SourceUnref {
    void operator()(GSource* source) const { g_source_unref(source); }
  };

  struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> pending;
  };

  explicit IceNetworkThread(const std::string& name);
  static void run(GMainContext* context, GMainLoop* loop, const std::string& name);
  static gboolean runQueued(gpointer queue);

  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  const std::shared_ptr<TaskQueue> tasks_;      // shared with the thread, which may outlive us
  std::unique_ptr<GSource, SourceUnref> wake_;  // ready while tasks are queued
  std::thread thread_;
};

}  // namespace platform::rtc
