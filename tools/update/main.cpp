// brisvale-update: the launcher's update check, rollback, game start and bundle check without
// a window, for players, support staff and scripts. It runs the window's own update check
// (store/update_check.hpp) on an Updater with the same built-in settings, and takes no trust,
// host or key options. A failure reads as the window shows it (store/player_message.hpp).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "manifest/update_failure.hpp"
#include "platform/game_start.hpp"
#include "settings/built_in.hpp"
#include "store/player_message.hpp"
#include "store/update_check.hpp"
#include "store/updater.hpp"
#include "tools/common/command_line.hpp"
#include "tools/update/progress.hpp"

namespace {

using namespace brisvale;
using Json = nlohmann::ordered_json;

// `check` finds a different build with a package on offer: `update` would install it.
constexpr int kUpdateOffered = 100;

constexpr char kExitStatus[] =
    "Exit status:\n"
    "  0    success; for check: no update is offered\n"
    "  1    failure: the reason is the last line on standard error (with -v, the technical\n"
    "       text follows it)\n"
    "  2    usage error\n"
    "  100  check only: an update is offered (another build with a package), which update\n"
    "       would install";

// How a failure is told: the player's sentence as the last line on standard error, and,
// when asked for, the technical text after it.
struct Reporter {
  bool verbose = false;

  int fail(const PlayerMessage& failure) const {
    std::cout << std::flush;
    std::cerr << failure.sentence << '\n';
    if (verbose && failure.hasDetail()) {
      std::cerr << failure.technical << '\n';
    }
    return 1;
  }
};

// What a failure adds to a JSON answer: both texts, or nulls.
void addFailure(Json& answer, const std::optional<PlayerMessage>& failure) {
  answer["failure"] = failure ? Json(failure->sentence) : Json(nullptr);
  answer["failure_detail"] = failure ? Json(failure->technical) : Json(nullptr);
}

// A build and its version under `name`_build and `name`_version, nulls for none.
void addBuild(Json& answer, const std::string& name, const std::optional<Release>& release) {
  answer[name + "_build"] = release ? Json(release->build) : Json(nullptr);
  answer[name + "_version"] = release ? Json(release->version) : Json(nullptr);
}

void print(const Json& answer) {
  // Paths need not be UTF-8; the few bytes that are not are replaced rather than lost.
  std::cout << answer.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

std::string describe(const Release& release) {
  return "build " + std::to_string(release.build) + " · " + release.version;
}

std::string describe(const std::optional<Release>& release) {
  return release ? describe(*release) : std::string("无");
}

// Both builds are read before a line is printed: a damaged state file prints nothing.
int status(const Updater& updater) {
  const std::string installed = describe(updater.installed());
  const std::string previous = describe(updater.previous());
  std::cout << "安装目录：" << updater.root().string() << '\n'
            << "已安装：" << installed << '\n'
            << "上一版本：" << previous << '\n';
  return 0;
}

// The JSON answers before anything is known: every member, each null.
Json unknownStatus() {
  Json answer;
  answer["root"] = nullptr;
  addBuild(answer, "installed", std::nullopt);
  addBuild(answer, "previous", std::nullopt);
  addFailure(answer, std::nullopt);
  return answer;
}

Json unknownCheck() {
  Json answer;
  addBuild(answer, "installed", std::nullopt);
  addBuild(answer, "previous", std::nullopt);
  addBuild(answer, "offered", std::nullopt);
  answer["offered_notes"] = nullptr;
  answer["offered_package"] = nullptr;
  answer["update_offered"] = nullptr;
  addFailure(answer, std::nullopt);
  return answer;
}

// One object whatever happens: what could be read before a failure, and the failure.
int statusJson(const Updater& updater, const Reporter& reporter) {
  Json answer = unknownStatus();
  answer["root"] = updater.root().string();
  std::optional<PlayerMessage> failure;
  try {
    addBuild(answer, "installed", updater.installed());
    addBuild(answer, "previous", updater.previous());
  } catch (const std::exception& error) {
    failure = playerMessage(error, updater.root());
  }
  addFailure(answer, failure);
  print(answer);
  return failure ? reporter.fail(*failure) : 0;
}

// Why the publisher's candidate build was not used, when it was not: a note for support,
// never a failure, so never the last line of a failure.
void noteCandidate(const LatestRelease& latest) {
  if (!latest.candidateNote.empty()) {
    std::cerr << "brisvale-update: note: " << latest.candidateNote << '\n';
  }
}

int check(const Updater& updater) {
  LatestRelease latest = updater.latest();
  noteCandidate(latest);
  const bool offered = judgeOffer(updater, latest.release).verdict == Verdict::install;
  std::cout << "发布版本：" << describe(latest.release) << '\n';
  std::cout << "说明：" << latest.release.notes << '\n';
  std::cout << "安装包：" << (latest.release.available ? "有" : "无") << '\n';
  std::cout << "可更新：" << (offered ? "是" : "否") << '\n';
  return offered ? kUpdateOffered : 0;
}

// The install root's builds are read before the network is asked: an offline check still
// tells them.
int checkJson(const Updater& updater, const Reporter& reporter) {
  Json answer = unknownCheck();
  std::optional<PlayerMessage> failure;
  bool offered = false;
  try {
    addBuild(answer, "installed", updater.installed());
    addBuild(answer, "previous", updater.previous());
    LatestRelease latest = updater.latest();
    noteCandidate(latest);
    addBuild(answer, "offered", latest.release);
    answer["offered_notes"] = latest.release.notes;
    answer["offered_package"] = latest.release.available;
    offered = judgeOffer(updater, latest.release).verdict == Verdict::install;
    answer["update_offered"] = offered;
  } catch (const std::exception& error) {
    failure = playerMessage(error, updater.root());
  }
  addFailure(answer, failure);
  print(answer);
  if (failure) {
    return reporter.fail(*failure);
  }
  return offered ? kUpdateOffered : 0;
}

// The window's update check, step for step, with its texts on standard output. Only the
// window's question for its rollback button is left out: there is no button here.
int update(const Updater& updater) {
  updater.installed();  // a damaged "active.json" ends the check before the network
  LatestRelease latest = updater.latest();
  noteCandidate(latest);
  std::cout << latest.release.notes << '\n';
  const Judgement judgement = judgeOffer(updater, latest.release);
  if (judgement.verdict == Verdict::notesOnly) {
    return 0;  // the notes, shown already, were the outcome
  }
  std::cout << judgement.status << '\n' << std::flush;
  if (judgement.verdict == Verdict::upToDate) {
    return 0;
  }
  tools::ProgressPrinter printer(std::cout, ::isatty(STDOUT_FILENO) == 1, latest.release.bytes);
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
    throw UpdateFailure(FailureKind::nothingInstalled);
  }
  return *active;
}

int launch(const Updater& updater, const Reporter& reporter) {
  std::optional<GameStart> game = activeGame(updater);
  if (!game) {
    throw UpdateFailure(FailureKind::nothingInstalled);
  }
  try {
    platform::startApplication(game->bundle, game->arguments);
  } catch (const std::exception& error) {
    return reporter.fail(launchFailedMessage(error, updater.root()));
  }
  return 0;
}

// Checks the active build's bundle against its seal again, as at install time.
int verify(const Updater& updater) {
  const Release active = activeRelease(updater);
  defaultInstallTools(updater.publisher()).checkCodeSignature(updater.appURL(active), {});
  std::cout << "校验通过：" << describe(active) << '\n';
  return 0;
}

int run(int argc, char** argv) {
  CLI::App app{
      "Update, roll back, start and check the installed Brisvale game without the "
      "launcher window.",
      "brisvale-update"};
  app.set_version_flag("--version", "brisvale-update " BRISVALE_VERSION);
  app.footer(kExitStatus);
  app.require_subcommand(1);
  // -v is the tool's own and may stand before or after the command.
  app.fallthrough(true);
  Reporter reporter;
  app.add_flag("-v,--verbose", reporter.verbose,
               "After a failure's sentence, print its technical text on standard error");
  bool json = false;
  auto* statusCommand =
      app.add_subcommand("status",
                         "Show the install root, the installed build and the build "
                         "a rollback would return to.");
  statusCommand->add_flag("--json", json,
                          "Print one JSON object: root, installed_build, installed_version, "
                          "previous_build, previous_version, failure, failure_detail");
  auto* checkCommand = app.add_subcommand(
      "check", "Show what the publisher offers now; exit status 100 when an update is offered.");
  checkCommand->add_flag("--json", json,
                         "Print one JSON object: installed_build, installed_version, "
                         "previous_build, previous_version, offered_build, offered_version, "
                         "offered_notes, offered_package, "
                         "update_offered, failure, failure_detail");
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
  std::optional<Updater> made;
  try {
    made.emplace(builtInPublisher(), builtInHttpSetup());
  } catch (const std::exception& error) {
    // No install root: an account without a home folder, for instance.
    PlayerMessage failure = playerMessage(error, {});
    if (json) {
      Json answer = statusCommand->parsed() ? unknownStatus() : unknownCheck();
      addFailure(answer, failure);
      print(answer);
    }
    return reporter.fail(failure);
  }
  const Updater& updater = *made;
  try {
    if (statusCommand->parsed()) {
      return json ? statusJson(updater, reporter) : status(updater);
    }
    if (checkCommand->parsed()) {
      return json ? checkJson(updater, reporter) : check(updater);
    }
    if (updateCommand->parsed()) {
      return update(updater);
    }
    if (rollbackCommand->parsed()) {
      return rollback(updater);
    }
    if (launchCommand->parsed()) {
      return launch(updater, reporter);
    }
    if (verifyCommand->parsed()) {
      return verify(updater);
    }
    return 2;
  } catch (const std::exception& failure) {
    return reporter.fail(playerMessage(failure, updater.root()));
  }
}

}  // namespace

int main(int argc, char** argv) try {
  return tools::finishOutput(run(argc, argv), failureMessage(FailureKind::outputFailed));
} catch (const std::exception& failure) {
  // Only the command line's own setup can fail out here, before there is a reporter to ask.
  return tools::reportFailure(failure);
}
