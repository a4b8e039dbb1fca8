// The toolkit's warnings during a window test run, for the run to fail on. Each is still
// printed as usual. The one the test environment causes (no XDG_RUNTIME_DIR) is not
// counted.
#pragma once

#include <QtGlobal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace brisvale::testing {

class ToolkitWarnings {
 public:
  ToolkitWarnings() { previous() = qInstallMessageHandler(&ToolkitWarnings::handle); }
  ~ToolkitWarnings() { qInstallMessageHandler(previous()); }
  ToolkitWarnings(const ToolkitWarnings&) = delete;
  ToolkitWarnings& operator=(const ToolkitWarnings&) = delete;

  // Prints what was seen; the run's exit status: 0 when nothing was.
  static int report() {
    std::lock_guard lock(mutex());
    for (const std::string& warning : seen()) {
      std::fprintf(stderr, "toolkit warning during the run: %s\n", warning.c_str());
    }
    return seen().empty() ? 0 : 1;
  }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg &&
        !text.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set"))) {
      std::lock_guard lock(mutex());
      seen().push_back(text.toStdString());
    }
    if (previous() != nullptr) {
      previous()(type, context, text);
    } else {
      std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
  }

  static QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  static std::vector<std::string>& seen() {
    static std::vector<std::string> warnings;
    return warnings;
  }
  static std::mutex& mutex() {
    static std::mutex lock;
    return lock;
  }
};

}  // namespace brisvale::testing
