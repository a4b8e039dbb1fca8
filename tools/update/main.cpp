// brisvale-update: the launcher's update check, rollback, game start and bundle check without
// a window, for players, support staff and scripts. It runs the window's own update check
// (store/update_check.hpp) on an Updater with the same built-in settings, and takes no trust,
// host or key options. A failure reads as the window shows it (store/player_message.hpp).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "log/event_log.hpp"
#include "manifest/update_failure.hpp"
#include "platform/game_start.hpp"
#include "platform/log_file.hpp"
#include "settings/built_in.hpp"
#include "store/player_message.hpp"
#include "store/repair.hpp"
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

// Where the human answer goes: standard output, or nowhere under -q and --json. A stream
// without a buffer takes every write and shows none.
std::ostream& nowhere() {
  static std::ostream stream(nullptr);
  return stream;
}

// How a run tells what it does: its answer (`out`), its failures, and its events, which go
// to the support log and, under -v, to standard error as they happen.
struct Reporter {
  bool verbose = false;
  bool quiet = false;
  EventLog events;

  std::ostream& out() const { return quiet ? nowhere() : std::cout; }

  // The player's sentence as the last line on standard error, and, when asked for, the
  // technical text after it. Told under -q too: failures are what -q keeps.
  int fail(const PlayerMessage& failure) const {
    events("failed", {{"sentence", failure.sentence}, {"error", failure.technical}});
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
int status(const Updater& updater, std::ostream& out) {
  const std::string installed = describe(updater.installed());
  const std::string previous = describe(updater.previous());
  out << "安装目录：" << updater.root().string() << '\n'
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

int check(const Updater& updater, std::ostream& out) {
  LatestRelease latest = updater.latest();
  const bool offered = judgeOffer(updater, latest.release).verdict == Verdict::install;
  out << "发布版本：" << describe(latest.release) << '\n';
  out << "说明：" << latest.release.notes << '\n';
  out << "安装包：" << (latest.release.available ? "有" : "无") << '\n';
  out << "可更新：" << (offered ? "是" : "否") << '\n';
  return offered ? kUpdateOffered : 0;
}

// The install root's builds are read before the network is asked: an offline check still
// tells them. A damaged "active.json" names no build, as in the plain check, and the answer
// gains "installed_damaged" with what the player and support read of it; the check goes on,
// since the install sets the file aside.
int checkJson(const Updater& updater, const Reporter& reporter) {
  Json answer = unknownCheck();
  std::optional<PlayerMessage> failure;
  bool offered = false;
  try {
    try {
      addBuild(answer, "installed", updater.installed());
    } catch (const std::exception& error) {
      if (!updater.activeBuild().damaged) {
        throw;
      }
      const PlayerMessage damage = playerMessage(error, updater.root());
      answer["installed_damaged"] = {{"sentence", damage.sentence}, {"detail", damage.technical}};
    }
    addBuild(answer, "previous", updater.previous());
    LatestRelease latest = updater.latest();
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

// How update, rollback, verify (and repair) ended: a word for scripts and the build active
// afterwards.
struct Outcome {
  std::string outcome;
  std::optional<Release> active;
};

// An action writes its human answer to the stream it is given and returns its outcome, or
// throws.
using Action = std::function<Outcome(std::ostream& out)>;

Json unknownAction() {
  Json answer;
  answer["outcome"] = nullptr;
  answer["build"] = nullptr;
  answer["version"] = nullptr;
  addFailure(answer, std::nullopt);
  return answer;
}

// The active build for an answer, or nothing when none can be read: the answer's own
// failure, if any, says why.
std::optional<Release> activeOrNone(const Updater& updater) noexcept {
  try {
    return updater.installed();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs one action. With `json` its answer is one JSON object on one line in place of the
// text: outcome, build, version (of the build active afterwards, as far as it can be read),
// failure, failure_detail; "failed" is the outcome of every failure.
int runAction(const Updater& updater, const Reporter& reporter, bool json, const Action& action) {
  Outcome outcome;
  std::optional<PlayerMessage> failure;
  try {
    outcome = action(json ? nowhere() : reporter.out());
  } catch (const std::exception& error) {
    failure = playerMessage(error, updater.root());
    outcome = {"failed", activeOrNone(updater)};
  }
  if (json) {
    Json answer = unknownAction();
    answer["outcome"] = outcome.outcome;
    answer["build"] = outcome.active ? Json(outcome.active->build) : Json(nullptr);
    answer["version"] = outcome.active ? Json(outcome.active->version) : Json(nullptr);
    addFailure(answer, failure);
    print(answer);
  }
  return failure ? reporter.fail(*failure) : 0;
}

// The window's update check, step for step, with its texts on `out`. Only the window's
// question for its rollback button is left out: there is no button here.
Outcome update(const Updater& updater, std::ostream& out) {
  // A damaged "active.json" does not end the check: the install sets it aside.
  LatestRelease latest = updater.latest();
  out << latest.release.notes << '\n';
  const Judgement judgement = judgeOffer(updater, latest.release);
  if (judgement.verdict == Verdict::notesOnly) {
    return {"no_package", activeOrNone(updater)};  // the notes, shown already, were the outcome
  }
  out << judgement.status << '\n' << std::flush;
  if (judgement.verdict == Verdict::upToDate) {
    return {"up_to_date", latest.release};
  }
  // The progress line is redrawn only where the player watches it.
  const bool terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  tools::ProgressPrinter printer(out, terminal, latest.release.bytes);
  try {
    updater.install(latest.document, [&printer](const std::string& text, double fraction,
                                                const FetchedBytes& bytes) {
      printer.report(text, fraction, bytes);
    });
  } catch (...) {
    printer.finish();
    throw;
  }
  printer.finish();
  out << readyText(latest.release) << '\n';
  return {"installed", latest.release};
}

Outcome rollback(const Updater& updater, std::ostream& out) {
  // Only a build installed over another has one to return to; without "previous.json" the
  // file's absence would be all the player learnt.
  if (!updater.hasPrevious()) {
    throw UpdateFailure(FailureKind::nothingToRollBack);
  }
  updater.rollback();
  out << kRolledBack << '\n';
  return {"rolled_back", activeOrNone(updater)};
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
    return reporter.fail(gameStartFailure(error, updater, *game));
  }
  reporter.events("game.start", {{"bundle", game->bundle.string()}});
  return 0;
}

// Checks the active build's bundle against its seal again, as at install time.
Outcome verify(const Updater& updater, std::ostream& out) {
  const Release active = activeRelease(updater);
  defaultInstallTools(updater.publisher()).checkCodeSignature(updater.appURL(active), {});
  out << "校验通过：" << describe(active) << '\n';
  return {"verified", active};
}

// The log's path, whether or not anything has been written to it yet.
int logPath(std::ostream& out) {
  out << platform::defaultLogFile().string() << '\n';
  return 0;
}

// Mends the active build's damaged or missing files, fetching only what it must; a damaged
// "active.json" is mended by the update, which installs the offered build.
Outcome repair(const Updater& updater, std::ostream& out) {
  if (updater.activeBuild().damaged) {
    return update(updater, out);
  }
  const std::optional<Release> active = updater.activeBuild().release;
  const bool terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  tools::ProgressPrinter printer(out, terminal, active ? active->bytes : std::nullopt);
  RepairResult result{};
  try {
    result = updater.repair(
        [&printer](const std::string& text, double fraction) { printer.report(text, fraction); });
  } catch (...) {
    printer.finish();
    throw;
  }
  printer.finish();
  out << repairText(result) << '\n';
  return {result.outcome == RepairOutcome::intact ? "intact" : "repaired", result.release};
}

// Prefixed with the program's name, as a usage error reads among a script's other output.
std::string usageError(const CLI::App* app, const CLI::Error& error) {
  return "brisvale-update: " + CLI::FailureMessage::simple(app, error);
}

int run(int argc, char** argv) {
  CLI::App app{
      "Update, roll back, start and check the installed Brisvale game without the "
      "launcher window.",
      "brisvale-update"};
  app.set_version_flag("--version", "brisvale-update " BRISVALE_VERSION);
  app.footer(kExitStatus);
  app.require_subcommand(1);
  app.failure_message(usageError);
  // -v and -q are the tool's own and may stand before or after the command.
  app.fallthrough(true);
  Reporter reporter;
  auto* verboseFlag =
      app.add_flag("-v,--verbose", reporter.verbose,
                   "Print each event on standard error as it happens, as the log records it, "
                   "and after a failure's sentence its technical text");
  app.add_flag("-q,--quiet", reporter.quiet,
               "Print nothing but failures (and the JSON answer that --json asks for)")
      ->excludes(verboseFlag);
  bool json = false;
  const std::string actionJson =
      "Print one JSON object: outcome, build, version (the build active afterwards), failure, "
      "failure_detail";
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
  updateCommand->add_flag("--json", json,
                          actionJson +
                              "; outcome installed, up_to_date, "
                              "no_package or failed");
  auto* rollbackCommand =
      app.add_subcommand("rollback",
                         "Make the build that was active before the last install "
                         "active again.");
  rollbackCommand->add_flag("--json", json, actionJson + "; outcome rolled_back or failed");
  auto* launchCommand = app.add_subcommand("launch", "Start the installed game.");
  auto* verifyCommand = app.add_subcommand(
      "verify", "Check the installed game's files against its code seal and name what changed.");
  verifyCommand->add_flag("--json", json, actionJson + "; outcome verified or failed");
  auto* logCommand = app.add_subcommand(
      "log",
      "Print the path of the log of what the launcher and this program did, for support: one "
      "line per event, at most 1 MiB with its predecessor (the path and .1).");
  auto* repairCommand = app.add_subcommand(
      "repair",
      "Check the installed game's files and, when any is damaged or missing, download what "
      "they need again and reinstall the same build; with a damaged install record, update.");
  repairCommand->add_flag("--json", json, actionJson + "; outcome intact, repaired or failed");

  if (std::optional<int> status = tools::parseCommandLine(app, argc, argv)) {
    return *status;
  }
  if (logCommand->parsed()) {
    try {
      return logPath(std::cout);
    } catch (const std::exception& error) {
      return reporter.fail(playerMessage(error, {}));
    }
  }
  reporter.events = supportLog("brisvale-update");
  if (reporter.verbose) {
    reporter.events =
        reporter.events.echoedTo([](std::string_view line) { std::cerr << line << '\n'; });
  }
  for (const CLI::App* command : tools::namedCommands(app)) {
    if (command->parsed()) {
      reporter.events("run.start",
                      {{"command", command->get_name()}, {"program_version", BRISVALE_VERSION}});
    }
  }
  const bool action =
      updateCommand->parsed() || rollbackCommand->parsed() || verifyCommand->parsed();
  std::optional<Updater> made;
  try {
    made.emplace(builtInPublisher(), builtInHttpSetup(), reporter.events);
  } catch (const std::exception& error) {
    // No install root: an account without a home folder, for instance.
    PlayerMessage failure = playerMessage(error, {});
    if (json) {
      Json answer = action                    ? unknownAction()
                    : statusCommand->parsed() ? unknownStatus()
                                              : unknownCheck();
      addFailure(answer, failure);
      print(answer);
    }
    return reporter.fail(failure);
  }
  const Updater& updater = *made;
  try {
    if (statusCommand->parsed()) {
      return json ? statusJson(updater, reporter) : status(updater, reporter.out());
    }
    if (checkCommand->parsed()) {
      return json ? checkJson(updater, reporter) : check(updater, reporter.out());
    }
    if (updateCommand->parsed()) {
      return runAction(updater, reporter, json,
                       [&](std::ostream& out) { return update(updater, out); });
    }
    if (rollbackCommand->parsed()) {
      return runAction(updater, reporter, json,
                       [&](std::ostream& out) { return rollback(updater, out); });
    }
    if (launchCommand->parsed()) {
      return launch(updater, reporter);
    }
    if (verifyCommand->parsed()) {
      return runAction(updater, reporter, json,
                       [&](std::ostream& out) { return verify(updater, out); });
    }
    if (repairCommand->parsed()) {
      return runAction(updater, reporter, json,
                       [&](std::ostream& out) { return repair(updater, out); });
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
