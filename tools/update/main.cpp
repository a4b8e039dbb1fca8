// brisvale-update: the launcher's update check, rollback, game start and bundle check without
// a window, for players, support staff and scripts. It runs on the same Updater with the same
// built-in settings as the window and takes no trust, host or key options.
//
// Exit status: 0 on success, 1 when the work fails (the failure's own text is the last line
// on standard error), 2 on a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "manifest/verify.hpp"
#include "platform/files.hpp"
#include "platform/game_start.hpp"
#include "settings/built_in.hpp"
#include "store/updater.hpp"
#include "tools/common/command_line.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisvale;

constexpr char kNothingInstalled[] = "尚未安装任何版本。";

std::string describe(const Release& release) {
  return "build " + std::to_string(release.build) + " · " + release.version;
}

// What "previous.json" names, if there is one.
std::optional<Release> rollbackTarget(const Updater& updater) {
  const fs::path previous = updater.root() / "previous.json";
  std::error_code error;
  if (fs::symlink_status(previous, error).type() == fs::file_type::not_found) {
    return std::nullopt;
  }
  return verifiedRelease(platform::readFile(previous), updater.publisher(), false);
}

int status(const Updater& updater) {
  std::cout << "安装目录：" << updater.root().string() << '\n';
  std::optional<Release> active = updater.installed();
  std::cout << "已安装：" << (active ? describe(*active) : std::string("无")) << '\n';
  std::optional<Release> previous = rollbackTarget(updater);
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
// whenever the text changes. Reports arrive from the installing and the downloading thread.
class ProgressPrinter {
 public:
  ProgressPrinter() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

  void report(const std::string& text, double fraction) {
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    if (open_) {
      std::printf("\n");
      open_ = false;
    }
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  bool terminal_;
  bool open_ = false;
  std::string text_;
  int percent_ = -1;
};

// The window's update check, step for step, with its texts on standard output.
int update(const Updater& updater) {
  updater.installed();  // a damaged "active.json" ends the check before the network
  LatestRelease latest = updater.latest();
  const Release& published = latest.release;
  std::cout << published.notes << '\n';
  if (!published.available) {
    return 0;  // the notes were the outcome
  }
  std::optional<Release> active = updater.installed();
  if (active && active->build == published.build) {
    std::cout << "已是最新版本 · " << published.version << '\n';
    return 0;
  }
  std::cout << "准备安装 · " << published.version << '\n' << std::flush;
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
  std::cout << "已准备好 · " << published.version << '\n';
  return 0;
}

int rollback(const Updater& updater) {
  updater.rollback();
  std::cout << "已切回上一版本，可直接启动。\n";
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
  const Release active = activeRelease(updater);
  try {
    platform::startApplication(updater.appURL(active), {"-SaveToUserDir"});
  } catch (const std::exception& error) {
    throw UpdateFailure(std::string("启动失败：") + error.what());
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

int main(int argc, char** argv) try {
  CLI::App app{
      "Update, roll back, start and check the installed Brisvale game without the "
      "launcher window.",
      "brisvale-update"};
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
} catch (const std::exception& failure) {
  return tools::reportFailure(failure);
}
