// How blocking work leaves the main thread and how its results come back. Everything the
// window shows is written on the main thread; work runs on a worker and reports back
// through the main thread's event queue, so reports are applied in the order they were made
// and a result never overtakes the reports made before it.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace brisvale {

// Queues `call` to run on `context`'s thread after everything queued there before it. Safe
// from any thread while `context` exists; a call still queued when `context` goes is
// dropped unrun.
template <typename Call>
void postTo(QObject* context, Call call) {
  QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

// Thrown into a coroutine whose context went away while it waited, so that it unwinds
// without touching the context. Deliberately not a std::exception: failure handlers that
// show a failure's text let it pass.
struct ContextGone {};

// `co_await onWorker(context, pool, work)` runs `work` on a thread of `pool` and resumes the
// awaiting coroutine on `context`'s thread with work's result, or rethrows work's own
// exception there, unwrapped. The resumption is always queued behind whatever `work` posted
// to `context` (even when the work finished at once), never run on the spot.
//
// `context` must outlive the work: its owner waits for `pool` before it goes.
template <typename Work>
class WorkerCall {
 public:
  using Result = std::invoke_result_t<Work&>;

  WorkerCall(QObject* context, QThreadPool& pool, Work work)
      : context_(context), pool_(pool), work_(std::move(work)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> waiting) {
    state_->waiting = waiting;
    pool_.start([state = state_, work = std::move(work_), context = context_]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
        } else {
          state->value.emplace(work());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      postTo(context, [resumption = std::make_shared<Resumption>(state)] { resumption->resume(); });
    });
  }

  Result await_resume() {
    if (state_->gone) {
      throw ContextGone{};
    }
    if (state_->error) {
      std::rethrow_exception(state_->error);
    }
    if constexpr (!std::is_void_v<Result>) {
      return std::move(*state_->value);
    }
  }

 private:
  struct Empty {};
  struct State {
    std::conditional_t<std::is_void_v<Result>, Empty, std::optional<Result>> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiting;
    bool gone = false;
  };

  // Resumes the coroutine exactly once: from the queued call, or, when the context went and
  // dropped that call unrun, from the call's destruction, with the context marked gone.
  class Resumption {
   public:
    explicit Resumption(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Resumption(const Resumption&) = delete;
    Resumption& operator=(const Resumption&) = delete;
    ~Resumption() {
      if (state_ != nullptr) {
        state_->gone = true;
        resume();
      }
    }
    void resume() {
      // The coroutine may destroy this awaiter, and with it its share of the state, before
      // resume() returns: hold a share of our own until then.
      std::shared_ptr<State> state = std::exchange(state_, nullptr);
      state->waiting.resume();
    }

   private:
    std::shared_ptr<State> state_;
  };

  QObject* context_;
  QThreadPool& pool_;
  Work work_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename Work>
WorkerCall<Work> onWorker(QObject* context, QThreadPool& pool, Work work) {
  return WorkerCall<Work>(context, pool, std::move(work));
}

}  // namespace brisvale
