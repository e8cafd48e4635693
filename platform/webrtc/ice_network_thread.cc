#include "platform/webrtc/ice_network_thread.h"

#include <pthread.h>

#include <future>
#include <memory>

namespace platform::rtc {
namespace {

struct PendingCall {
  const std::function<void()>* task;
  std::promise<void> done;
};

gboolean runPendingCall(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  (*call->task)();
  call->done.set_value();
  return G_SOURCE_REMOVE;
}

// Also reached when the source is dropped unrun: the broken promise still releases the wait.
void deletePendingCall(gpointer data) { delete static_cast<PendingCall*>(data); }

}  // namespace

std::shared_ptr<IceNetworkThread> IceNetworkThread::create(const std::string& name) {
  return std::shared_ptr<IceNetworkThread>(new IceNetworkThread(name));
}

IceNetworkThread::IceNetworkThread(const std::string& name)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
  // The thread holds references of its own: it may outlive this object when the last owner
  // lets go of it from inside one of the loop's callbacks.
  thread_ = std::thread(
      [context = g_main_context_ref(context_.get()), loop = g_main_loop_ref(loop_.get()), name] {
        run(context, loop, name);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
      });
}

IceNetworkThread::~IceNetworkThread() {
  // Quitting from inside the loop cannot race with g_main_loop_run's start.
  invoke([this] { g_main_loop_quit(loop_.get()); });
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void IceNetworkThread::run(GMainContext* context, GMainLoop* loop, const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  g_main_context_push_thread_default(context);
  g_main_loop_run(loop);
  g_main_context_pop_thread_default(context);
}

void IceNetworkThread::invoke(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  auto call = std::make_unique<PendingCall>(PendingCall{&task, {}});
  auto finished = call->done.get_future();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The source owns the call from here and deletes it once run or dropped.
  g_source_set_callback(source, runPendingCall, call.release(), deletePendingCall);
  g_source_attach(source, context_.get());
  g_source_unref(source);
  finished.wait();
}

bool IceNetworkThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace platform::rtc
