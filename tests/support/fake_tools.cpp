/*
 * Writes a shell script that plays an external tool, with the text it prints kept in two files
 * beside it. The script's lines run in a fixed order: arguments, output, errors, delay, signal,
 * exit.
 */
#include "support/fake_tools.hpp"

#include "support/support.hpp"

namespace brisvale::testing {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) {
  std::string text = "'";
  for (char c : path.string()) {
    // A quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens: it's
    // becomes 'it'\''s'.
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

}  // namespace

fs::path makeFakeTool(const fs::path& folder, const std::string& name, const FakeTool& tool) {
  fs::path script = fs::absolute(folder / name);
  const fs::path out = fs::absolute(folder / (name + ".out"));
  const fs::path err = fs::absolute(folder / (name + ".err"));
  writeFile(out, tool.out);
  writeFile(err, tool.err);
  std::string text = "#!/bin/sh\n";
  if (tool.echoArguments) {
    text += "printf '[%s]' \"$@\"\n";
  }
  // Printing from files spares the chosen output any shell quoting.
  text += "cat " + quoted(out) + "\ncat " + quoted(err) + " >&2\n";
  if (tool.delay > 0) {
    text += "sleep " + std::to_string(tool.delay) + "\n";
  }
  if (tool.signal != 0) {
    text += "kill -" + std::to_string(tool.signal) + " $$\n";
  }
  // Reached after a signal only if that signal does not end the shell.
  text += "exit " + std::to_string(tool.exitStatus) + "\n";
  writeFile(script, text);
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return script;
}

}  // namespace brisvale::testing
