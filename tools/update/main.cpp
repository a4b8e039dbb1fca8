// brisvale-update: the launcher's update check, rollback, game start and bundle check without
// a window, for players, support staff and scripts. It runs the window's own update check
// (store/update_check.hpp) on an Updater with the same built-in settings, and takes no trust,
// host or key options.
//
// Exit status: 0 on success, 1 when the work fails (the failure's own text is the last line
// on standard error), 2 on a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "platform/game_start.hpp"
#include "settings/built_in.hpp"
#include "store/update_check.hpp"
#include "store/updater.hpp"
#include "tools/common/command_line.hpp"

namespace {

using namespace brisvale;

constexpr char kNothingInstalled[] = "尚未安装任何版本。";

std::string describe(const Release& release) {
  return "build " + std::to_string(release.build) + " · " + release.version;
}

int status(const Updater& updater) {
  std::cout << "安装目录：" << updater.root().string() << '\n';
  std::optional<Release> active = updater.installed();
  std::cout << "已安装：" << (active ? describe(*active) : std::string("无")) << '\n';
  std::optional<Release> previous = updater.previous();
  std::cout << "上一版本：" << (previous ? describe(*previous) : std::string("无")) << '\n';
  return 0;
}

int check(const Updater& updater) {
  LatestRelease latest = updater.latest();
  std::cout << "发布版本：" << describe(latest.release) << '\n';
  std::cout << "说明：" << latest.release.notes << '\n';
  std::cout << "安装包：" << (latest.release.available ? "有" : "无") << '\n';
  return 0;
}

// Shows install progress: on a terminal one line redrawn in place, otherwise a plain line
// whenever the text changes. Reports arrive one at a time on the thread that installs.
class ProgressPrinter {
 public:
  ProgressPrinter() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

  void report(const std::string& text, double fraction) {
    const int percent = static_cast<int>(std::floor(fraction * 100));
    if (text == text_ && (!terminal_ || percent == percent_)) {
      return;
    }
    if (terminal_) {
      constexpr std::size_t kWidth = 30;
      const auto filled = static_cast<std::size_t>(std::clamp(percent, 0, 100)) * kWidth / 100;
      std::printf("\r%s [%s%s] %3d%%", text.c_str(), std::string(filled, '#').c_str(),
                  std::string(kWidth - filled, ' ').c_str(), percent);
      std::fflush(stdout);
      open_ = true;
    } else {
      std::printf("%s\n", text.c_str());
    }
    text_ = text;
    percent_ = percent;
  }

  // Ends the redrawn line before anything else is printed.
  void finish() {
    if (open_) {
      std::printf("\n");
      open_ = false;
    }
    std::fflush(stdout);
  }

 private:
  bool terminal_;
  bool open_ = false;
  std::string text_;
  int percent_ = -1;
};

// The window's update check, step for step, with its texts on standard output. Only the
// window's question for its rollback button is left out: there is no button here.
int update(const Updater& updater) {
  updater.installed();  // a damaged "active.json" ends the check before the network
  LatestRelease latest = updater.latest();
  std::cout << latest.release.notes << '\n';
  const Judgement judgement = judgeOffer(updater, latest.release);
  if (judgement.verdict == Verdict::notesOnly) {
    return 0;  // the notes, shown already, were the outcome
  }
  std::cout << judgement.status << '\n' << std::flush;
  if (judgement.verdict == Verdict::upToDate) {
    return 0;
  }
  ProgressPrinter printer;
  try {
    updater.install(latest.document, [&printer](const std::string& text, double fraction) {
      printer.report(text, fraction);
    });
  } catch (...) {
    printer.finish();
    throw;
  }
  printer.finish();
  std::cout << readyText(latest.release) << '\n';
  return 0;
}

int rollback(const Updater& updater) {
  updater.rollback();
  std::cout << kRolledBack << '\n';
  return 0;
}

// The active build, or a failure saying there is none.
Release activeRelease(const Updater& updater) {
  std::optional<Release> active = updater.installed();
  if (!active) {
    throw UpdateFailure(kNothingInstalled);
  }
  return *active;
}

int launch(const Updater& updater) {
  std::optional<GameStart> game = activeGame(updater);
  if (!game) {
    throw UpdateFailure(kNothingInstalled);
  }
  try {
    platform::startApplication(game->bundle, game->arguments);
  } catch (const std::exception& error) {
    throw UpdateFailure(launchFailedText(error.what()));
  }
  return 0;
}

// Checks the active build's bundle against its seal again, as at install time.
int verify(const Updater& updater) {
  const Release active = activeRelease(updater);
  defaultInstallTools(updater.publisher()).checkCodeSignature(updater.appURL(active));
  std::cout << "校验通过：" << describe(active) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Update, roll back, start and check the installed Brisvale game without the "
      "launcher window.",
      "brisvale-update"};
  app.set_version_flag("--version", "brisvale-update " BRISVALE_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);
  auto* statusCommand =
      app.add_subcommand("status",
                         "Show the install root, the installed build and the build "
                         "a rollback would return to.");
  auto* checkCommand = app.add_subcommand("check", "Show what the publisher offers now.");
  auto* updateCommand = app.add_subcommand(
      "update", "Check for a different build and install it, as the launcher window does.");
  auto* rollbackCommand =
      app.add_subcommand("rollback",
                         "Make the build that was active before the last install "
                         "active again.");
  auto* launchCommand = app.add_subcommand("launch", "Start the installed game.");
  auto* verifyCommand = app.add_subcommand(
      "verify", "Check the installed game's files against its code seal and name what changed.");

  if (std::optional<int> status = tools::parseCommandLine(app, argc, argv)) {
    return *status;
  }
  return tools::runReportingFailure([&] {
    const Updater updater(builtInPublisher(), builtInHttpSetup());
    if (statusCommand->parsed()) {
      return status(updater);
    }
    if (checkCommand->parsed()) {
      return check(updater);
    }
    if (updateCommand->parsed()) {
      return update(updater);
    }
    if (rollbackCommand->parsed()) {
      return rollback(updater);
    }
    if (launchCommand->parsed()) {
      return launch(updater);
    }
    if (verifyCommand->parsed()) {
      return verify(updater);
    }
    return 2;
  });
}
