// What the command-line tools share: their exit statuses and how a failure is reported.
//   0  success
//   1  the work failed; the failure's own text is the last line on standard error
//   2  a usage error
#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale::tools {

// The tool's commands; option groups are nameless commands to the parser.
inline std::vector<CLI::App*> namedCommands(CLI::App& app) {
  return app.get_subcommands([](CLI::App* command) { return !command->get_name().empty(); });
}

// The first word of the command line that is not an option, when the tool has commands and
// that word names none of them.
inline std::optional<std::string> unknownCommand(CLI::App& app, int argc, char** argv) {
  const std::vector<CLI::App*> commands = namedCommands(app);
  for (int i = 1; i < argc && !commands.empty(); ++i) {
    const std::string_view word = argv[i];
    if (word.starts_with('-')) {
      continue;
    }
    for (const CLI::App* command : commands) {
      if (command->get_name() == word) {
        return std::nullopt;
      }
    }
    return std::string(word);
  }
  return std::nullopt;
}

// Names a mistyped command as such; the parser would only say that a command is missing.
inline void explainUnknownCommand(CLI::App& app, const std::string& word) {
  std::string names;
  for (const CLI::App* command : namedCommands(app)) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  std::cerr << app.get_name() << ": " << word << " is not a command; the commands are " << names
            << "\nRun with --help for more information.\n";
}

// Parses the command line. Returns the exit status to end with when the tool should not go
// on (0 after the help or the version was shown, 2 after a usage error was explained), or
// nothing.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& shown) {
    return app.exit(shown);
  } catch (const CLI::ParseError& error) {
    if (std::optional<std::string> word = unknownCommand(app, argc, argv)) {
      explainUnknownCommand(app, *word);
    } else {
      app.exit(error);
    }
    return 2;
  }
  return std::nullopt;
}

// Ends a tool: standard output is a part of its answer, so an answer that could not be
// written whole (a full disk, a closed pipe) is a failure told by `sentence`, whatever the
// work's own status was. A status of 1 has told its failure already.
inline int finishOutput(int status, std::string_view sentence) {
  std::cout << std::flush;
  if (!std::cout.fail() || status == 1) {
    return status;
  }
  std::cerr << sentence << '\n';
  return 1;
}

// Ends a tool on a failure: its text as the last line on standard error, then status 1. Each
// tool's `main` is one try block that ends here, so that no failure, not even one while the
// command line is being declared, ends the tool through std::terminate.
inline int reportFailure(const std::exception& failure) {
  std::cout << std::flush;
  std::cerr << failure.what() << '\n';
  return 1;
}

}  // namespace brisvale::tools
