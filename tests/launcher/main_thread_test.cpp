#include "launcher/main_thread.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QThread>
#include <string>
#include <system_error>
#include <vector>

#include "manifest/update_failure.hpp"

namespace brisvale {
namespace {

// What a coroutine waiting on a worker saw, in the order it happened.
struct Journal {
  std::vector<std::string> events;
  bool onMainThread = true;

  void note(std::string event) {
    onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
    events.push_back(std::move(event));
  }
};

// A worker that posts `reports` reports to `context` and returns the number of them.
QCoro::Task<> reportThenFinish(QObject* context, QThreadPool& pool, Journal& journal, int reports) {
  int result = co_await onWorker(context, pool, [context, &journal, reports] {
    for (int i = 0; i < reports; ++i) {
      postTo(context, [&journal, i] { journal.note("report " + std::to_string(i)); });
    }
    return reports;
  });
  journal.note("result " + std::to_string(result));
}

TEST(MainThreadTest, TheResultComesAfterEveryReportMadeBeforeIt) {
  QObject context;
  QThreadPool pool;
  Journal journal;
  QCoro::waitFor(reportThenFinish(&context, pool, journal, 2000));

  ASSERT_EQ(journal.events.size(), 2001u);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(journal.events[static_cast<std::size_t>(i)], "report " + std::to_string(i));
  }
  EXPECT_EQ(journal.events.back(), "result 2000");
  EXPECT_TRUE(journal.onMainThread);
}

TEST(MainThreadTest, WorkThatHasFinishedStillResumesThroughTheQueue) {
  QObject context;
  QThreadPool pool;
  Journal journal;
  QCoro::Task<> task = reportThenFinish(&context, pool, journal, 3);
  pool.waitForDone();
  // The worker is done and its reports are queued; nothing may have run ahead of them.
  EXPECT_TRUE(journal.events.empty());
  QCoro::waitFor(task);
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"report 0", "report 1", "report 2", "result 3"}));
}

QCoro::Task<std::string> failureOf(QObject* context, QThreadPool& pool,
                                   std::function<void()> work) {
  try {
    co_await onWorker(context, pool, std::move(work));
  } catch (const UpdateFailure& failure) {
    co_return "UpdateFailure: " + failure.message();
  } catch (const std::system_error& error) {
    co_return "system_error: " + std::string(error.what());
  } catch (const std::exception& error) {
    co_return "other: " + std::string(error.what());
  }
  co_return "none";
}

TEST(MainThreadTest, AWorkersFailureArrivesAsItsOwnType) {
  QObject context;
  QThreadPool pool;
  struct Case {
    std::function<void()> work;
    std::string expected;
  };
  std::vector<Case> cases = {
      {[] { throw UpdateFailure(FailureKind::lockHeld); }, "UpdateFailure: 另一个启动器正在更新。"},
      {[] { throw std::system_error(ENOENT, std::system_category(), "game"); },
       "system_error: game: No such file or directory"},
      {[] {}, "none"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(QCoro::waitFor(failureOf(&context, pool, test.work)), test.expected);
  }
}

// Notes its own end, however the coroutine leaves.
struct Unwound {
  bool* flag;
  ~Unwound() { *flag = true; }
};

QCoro::Task<> waitThenTouch(QObject* context, QThreadPool& pool, bool& unwound, bool& ranOn) {
  Unwound guard{&unwound};
  co_await onWorker(context, pool, [] {});
  ranOn = true;
}

TEST(MainThreadTest, AWaitingCoroutineUnwindsWhenItsContextGoes) {
  QThreadPool pool;
  auto* context = new QObject;
  bool unwound = false;
  bool ranOn = false;
  waitThenTouch(context, pool, unwound, ranOn);  // left to finish on its own
  pool.waitForDone();
  EXPECT_FALSE(unwound);
  delete context;  // drops the queued resumption
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(ranOn);
}

}  // namespace
}  // namespace brisvale
