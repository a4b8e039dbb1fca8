// What the command-line tools share: their exit statuses and how a failure is reported.
//   0  success
//   1  the work failed; the failure's own text is the last line on standard error
//   2  a usage error
#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <optional>

namespace brisvale::tools {

// Parses the command line. Returns the exit status to end with when the tool should not go
// on (0 after the help or the version was shown, 2 after a usage error was explained), or
// nothing.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& shown) {
    return app.exit(shown);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }
  return std::nullopt;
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
