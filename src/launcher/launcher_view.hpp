// The launcher window's content: shows the model's values and offers the player's four
// actions. It holds no logic beyond which controls are shown and enabled.
#pragma once

#include <QPalette>
#include <QStyle>
#include <QWidget>
#include <memory>
#include <stop_token>

#include "launcher/launcher_model.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace brisvale {

class StatusLabel;

// The window's fixed light look, whatever the desktop's theme: the Fusion style and a
// complete light palette on the launcher's cream background.
QStyle* launcherStyle();
QPalette launcherPalette();

class LauncherView : public QWidget {
  Q_OBJECT

 public:
  // A window over `model`, which it owns for its whole life.
  explicit LauncherView(std::unique_ptr<LauncherModel> model, QWidget* parent = nullptr);
  // Stops the check its showing started, so the model's wait for it is short.
  ~LauncherView() override;

  LauncherModel& model() { return *model_; }

 signals:
  // The player closed the window.
  void closed();

 protected:
  // Every time the window is shown, it checks for an update.
  void showEvent(QShowEvent* event) override;
  // That check belongs to the window and stops when the window closes: its download is
  // abandoned and its stage and the update lock are given up. A check the player started
  // with the button runs to its end.
  void closeEvent(QCloseEvent* event) override;

 private:
  void showModel();

  std::unique_ptr<LauncherModel> model_;
  // Stops the check started by the latest showing.
  std::stop_source appearance_;
  QLabel* notes_;
  StatusLabel* status_;
  QWidget* progressRow_;
  QProgressBar* progress_;
  QPushButton* launch_;
  QPushButton* check_;
  QPushButton* rollback_;
};

}  // namespace brisvale
