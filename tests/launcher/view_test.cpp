#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QTest>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "launcher/launcher_view.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "scenes.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using testing::TemporaryFolder;
using testing::testModel;
using testing::waitUntilIdle;

// Both colours are compared with grabbed pixels for exact equality, so the window has to paint
// these areas flat: a gradient or a blended edge at a sampled point fails the test.
const QColor kAccent(0xB2, 0x3D, 0x1A);
const QColor kBackground(0xF7, 0xF0, 0xE0);

// Searches the whole widget tree under the view. A wrong type counts as missing, just like a wrong
// name. It throws instead of returning null, so callers can use the result at once, and a renamed
// part fails the test with its name rather than crashing the run.
template <typename Widget = QWidget>
Widget* part(LauncherView& view, const char* name) {
  auto* widget = view.findChild<Widget*>(QString::fromLatin1(name));
  if (widget == nullptr) {
    throw std::runtime_error(std::string("no part named ") + name);
  }
  return widget;
}

// Lets a text broken into lines be compared with its unbroken source. Differences in spacing alone
// go unnoticed.
std::string withoutSpaces(QString text) {
  return text.remove(QRegularExpression(QStringLiteral("\\s"))).toStdString();
}

// Where a part lies in the window.
QRect placeOf(LauncherView& view, QWidget* widget) {
  // The result is in the window's own coordinates, which the tests use directly as pixel positions
  // in a grabbed picture. That holds while one logical unit is one pixel.
  return {widget->mapTo(&view, QPoint(0, 0)), widget->size()};
}

// Runs each state of the model against a fresh folder and window, so no case inherits records or a
// running check from the one before.
TEST(LauncherViewTest, ControlsFollowTheModel) {
  struct Case {
    const char* name;
    bool active;
    bool previous;
    bool checkEnded;
    bool launch;  // enabled
    bool check;   // enabled
    bool rollbackShown;
    bool progressShown;
  };
  // The launch button needs both an installed build and an ended check, the check button only an
  // ended check. The rollback button is shown whenever a previous build exists, and the progress
  // bar for as long as the check runs.
  std::vector<Case> cases = {
      {"first check running, nothing installed", false, false, false, false, false, false, true},
      {"first check running, with a previous build", true, true, false, false, false, true, true},
      {"idle, nothing installed", false, false, true, false, true, false, false},
      {"idle, installed", true, false, true, true, true, false, false},
      {"idle, with a previous build", true, true, true, true, true, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TemporaryFolder root;
    if (test.active) {
      testing::writeActive(root.path(), 5);
    }
    if (test.previous) {
      testing::writePrevious(root.path(), 4);
    }
    LauncherView view(testModel(root.path()));
    view.show();  // starts the first check
    // Cases with checkEnded false read the controls right after this, without running the event
    // loop in between, so the window must already be busy when show() returns.
    EXPECT_TRUE(view.model().busy());
    if (test.checkEnded) {
      ASSERT_TRUE(waitUntilIdle(view.model()));
    }

    EXPECT_EQ(part(view, "launch")->isEnabled(), test.launch);
    EXPECT_EQ(part(view, "check")->isEnabled(), test.check);
    auto* rollback = part(view, "rollback");
    EXPECT_EQ(rollback->isVisible(), test.rollbackShown);
    // A hidden rollback button's enabled state is left open. Where it is shown, it follows the
    // check: disabled in the second case, enabled in the last.
    if (test.rollbackShown) {
      EXPECT_EQ(rollback->isEnabled(), test.checkEnded);
    }
    EXPECT_EQ(part(view, "progress")->isVisible(), test.progressShown);
    EXPECT_TRUE(part(view, "website")->isEnabled());
    EXPECT_EQ(part<QLabel>(view, "status")->text(), view.model().status());
    EXPECT_EQ(part<QLabel>(view, "notes")->text(), view.model().notes());
  }
}

TEST(LauncherViewTest, WindowHasItsFixedSizeAndOnlyTheStatusIsSelectable) {
  TemporaryFolder root;
  LauncherView view(testModel(root.path()));
  view.show();
  ASSERT_TRUE(waitUntilIdle(view.model()));
  EXPECT_EQ(view.windowTitle(), QStringLiteral("澜汐界启动器"));
  EXPECT_EQ(view.size(), QSize(600, 350));
  EXPECT_EQ(view.minimumSize(), QSize(600, 350));
  EXPECT_EQ(view.maximumSize(), QSize(600, 350));

  // Screen readers read the status's text; "status" names it only for tests and tools.
  auto* status = part<QLabel>(view, "status");
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(status);
  // An assertion that ends the test, since the next line dereferences the pointer.
  ASSERT_NE(spoken, nullptr);
  EXPECT_EQ(spoken->text(QAccessible::Name), view.model().status());
  EXPECT_TRUE(status->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
  // Selecting the full length and reading it back shows that the label holds the whole status, not
  // a shortened one. A status short enough for the label is needed here.
  status->setSelection(0, static_cast<int>(status->text().size()));
  EXPECT_EQ(status->selectedText(), view.model().status());
  for (QLabel* label : view.findChildren<QLabel*>()) {
    if (label != status) {
      EXPECT_FALSE(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse))
          << label->objectName().toStdString();
    }
  }
}

// The addresses the window asks the desktop to open, from the model's workers; `opens` says
// whether a browser took them.
struct BrowserStandIn {
  // Set this before the view is built: the test writes it without the lock, while the opener reads
  // it from a worker.
  bool opens = true;
  std::mutex mutex;
  std::vector<std::string> urls;

  LauncherModel::WebsiteOpener opener() {
    return [this](const std::string& url) {
      const std::lock_guard lock(mutex);
      urls.push_back(url);
      return opens;
    };
  }
  // Takes the lock because the tests poll it while a worker may still be adding an address.
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return urls.size();
  }
};

TEST(LauncherViewTest, LinkOpensThePublishersWebsiteEvenWhileBusy) {
  BrowserStandIn browser;
  TemporaryFolder root;
  LauncherView view(testModel(root.path(), {}, testing::unreachablePublisher(), browser.opener()));
  view.show();
  ASSERT_TRUE(view.model().busy());
  QTest::mouseClick(part(view, "website"), Qt::LeftButton);
  ASSERT_TRUE(waitUntilIdle(view.model()));
  // Read after the check has ended, so that the check's own outcome cannot be mistaken for a
  // change made by the link.
  const QString status = view.model().status();
  QTest::mouseClick(part(view, "website"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return browser.count() == 2; }, 5000));
  // Read without the lock: both clicks have been counted by now and no other follows, so nothing
  // more is added.
  EXPECT_EQ(browser.urls, std::vector<std::string>(2, "https://cdn.brisvale.test"));
  // Runs the event loop a little longer, so that a late change of the status would arrive before
  // the comparison.
  QTest::qWait(50);
  EXPECT_EQ(view.model().status(), status) << "a browser that opened leaves the status alone";
}

// Without a browser the link is not silent: the status says so and gives the address, the
// check's own outcome until then.
TEST(LauncherViewTest, LinkWithoutABrowserShowsTheAddressAsTheStatus) {
  BrowserStandIn browser;
  browser.opens = false;
  TemporaryFolder root;
  LauncherView view(testModel(root.path(), {}, testing::unreachablePublisher(), browser.opener()));
  view.show();
  // The check must end before the click, or its outcome could replace the message this test waits
  // for.
  ASSERT_TRUE(waitUntilIdle(view.model()));
  QTest::mouseClick(part(view, "website"), Qt::LeftButton);
  const QString expected = QStringLiteral("无法打开浏览器，请手动访问 https://cdn.brisvale.test");
  EXPECT_TRUE(QTest::qWaitFor([&] { return view.model().status() == expected; }, 5000))
      << view.model().status().toStdString();
  EXPECT_EQ(view.model().statusDetail(), QString());
  EXPECT_EQ(part<QLabel>(view, "status")->text(), expected);
}

TEST(LauncherViewTest, KeepsItsLightLookOnADarkDesktop) {
  // The style is kept by name, not by pointer, because QApplication owns its style and deletes it
  // when another is set.
  QString desktopStyle = QApplication::style()->name();
  QPalette desktopPalette = QApplication::palette();
  QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::ButtonText, Qt::white);
  QApplication::setPalette(dark);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));

  TemporaryFolder root;
  testing::writeActive(root.path(), 5);
  LauncherView view(testModel(root.path()));
  view.show();
  ASSERT_TRUE(view.model().busy());
  part<QProgressBar>(view, "progress")->setValue(1000);  // to see the bar's own colour
  // Applies pending layout changes now, so that the picture shows the parts at their final places.
  view.layout()->activate();
  QImage busy = view.grab().toImage();
  ASSERT_TRUE(waitUntilIdle(view.model()));
  QImage idle = view.grab().toImage();

  for (QWidget* widget : view.findChildren<QWidget*>()) {
    if (widget->styleSheet().isEmpty()) {  // a style sheet draws its own
      EXPECT_EQ(widget->style()->name(), QStringLiteral("fusion"))
          << widget->objectName().toStdString();
    }
  }
  EXPECT_EQ(idle.pixelColor(2, 2), kBackground);
  // Two pixels in from the bottom right corner of the 600 by 350 window, as (2, 2) is from the top
  // left.
  EXPECT_EQ(idle.pixelColor(597, 347), kBackground);
  QRect launch = placeOf(view, part(view, "launch"));
  EXPECT_EQ(idle.pixelColor(launch.left() + 4, launch.center().y()), kAccent);
  QRect bar = placeOf(view, part(view, "progress"));
  // The bar is hidden once the check ends, so its colour comes from the earlier picture. A hidden
  // widget keeps its last geometry, which is why its place can still be read here.
  EXPECT_EQ(busy.pixelColor(bar.center()), kAccent);

  // The title is drawn in the window's own dark text, not the desktop's white.
  QRect title = placeOf(view, part(view, "title"));
  // value() is the largest of the three channels. With white text the minimum would stay at the
  // background's 0xF7, or 247. Only dark strokes bring it below 0x40, or 64.
  int darkest = 255;
  for (int y = title.top(); y <= title.bottom(); ++y) {
    for (int x = title.left(); x <= title.right(); ++x) {
      darkest = std::min(darkest, idle.pixelColor(x, y).value());
    }
  }
  EXPECT_LT(darkest, 0x40);

  // The badge is a capsule: its corners show the background, its round ends reach the edge.
  QRect badge = placeOf(view, part(view, "badge"));
  EXPECT_EQ(idle.pixelColor(badge.topLeft()), kBackground);
  EXPECT_EQ(idle.pixelColor(badge.bottomRight()), kBackground);
  QColor end = idle.pixelColor(badge.left() + 2, badge.center().y());
  QColor fill = QColor(228, 221, 206);  // black at 8 % over the background
  // The differences of the three channels are added up, with 6 allowed for blending and rounding.
  // Bare background would give 19 + 19 + 18 = 56, so a capsule that does not reach this point
  // fails clearly.
  EXPECT_LE(std::abs(end.red() - fill.red()) + std::abs(end.green() - fill.green()) +
                std::abs(end.blue() - fill.blue()),
            6)
      << end.name().toStdString();

  // The application object outlives this test, so later tests would otherwise run with the dark
  // palette and the other style.
  QApplication::setStyle(desktopStyle);
  QApplication::setPalette(desktopPalette);
}

// Each case causes one failure, either in the first check or by a button pressed after it. The
// window must then show a readable sentence, and offer the technical text only where it adds
// something.
TEST(LauncherViewTest, AFailureShowsItsSentenceWithTheTechnicalTextAsTooltip) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    const char* press;  // after the first check; nothing: the first check's outcome
    LauncherModel::GameStarter startGame;
    QString sentence;
    bool tooltip;  // the technical text differs and is offered
    // Done after the first check, before the press: a damaged "active.json" is found by the
    // game's start, since a check installs the offered build in its place.
    std::function<void(const fs::path& root)> damage;
  };
  // An empty function, for the cases that never get as far as starting a game.
  const LauncherModel::GameStarter noGame;
  const auto installed = [](const fs::path& root) { testing::writeActive(root, 5); };
  const std::function<void(const fs::path&)> nothing;
  std::vector<Case> cases = {
      {"publisher unreachable", [](const fs::path&) {}, nullptr, noGame,
       QStringLiteral("无法连接到更新服务器，请检查网络连接后重试。"), true, nothing},
      {"damaged active.json", installed, "launch", noGame,
       QStringLiteral("更新信息或本机已安装版本的记录已损坏。"), true,
       [](const fs::path& root) { testing::writeFile(root / "active.json", "{"); }},
      {"active.json of another publisher", installed, "launch", noGame,
       QString::fromStdString(failureMessage(FailureKind::signatureInvalid)), false,
       [](const fs::path& root) {
         testing::writeFile(root / "active.json", testing::signedManifest(testing::sampleRelease(5),
                                                                          testing::otherKeys()));
       }},
      {"previous.json a folder",
       [](const fs::path& root) {
         testing::writeActive(root, 5);
         fs::create_directory(root / "previous.json");
       },
       "rollback", noGame, QStringLiteral("“previous.json”是一个文件夹，不是文件。"), true,
       nothing},
      {"game refused by the system", [](const fs::path& root) { testing::writeActive(root, 5); },
       "launch",
       [](const fs::path&, const std::vector<std::string>&) {
         // An error with a system code is turned into a sentence of the launcher's own, so the
         // original text differs and becomes the tooltip.
         throw std::system_error(EACCES, std::system_category(), "NewGame");
       },
       QStringLiteral("启动失败：没有执行此操作的权限。"), true, nothing},
      {"game failing in its own words", [](const fs::path& root) { testing::writeActive(root, 5); },
       "launch",
       [](const fs::path&, const std::vector<std::string>&) {
         // An error without a code has its own words put into the sentence, which leaves nothing
         // further for a tooltip.
         throw std::runtime_error("no display");
       },
       QStringLiteral("启动失败：no display"), false, nothing},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TemporaryFolder root;
    test.prepare(root.path());
    LauncherView view(testModel(root.path(), test.startGame));
    view.show();
    ASSERT_TRUE(waitUntilIdle(view.model()));
    if (test.damage) {
      test.damage(root.path());
    }
    if (test.press != nullptr) {
      QTest::mouseClick(part(view, test.press), Qt::LeftButton);
    }
    auto* status = part<QLabel>(view, "status");
    // A press starts work that ends later, so the label is polled. In the case without a press the
    // sentence is already there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->text() == test.sentence; }, 10000))
        << status->text().toStdString();
    EXPECT_EQ(view.model().status(), test.sentence);
    // The tooltip breaks the text into lines of the status's width.
    EXPECT_EQ(withoutSpaces(status->toolTip()), withoutSpaces(view.model().statusDetail()));
    // The comparison above also passes when both texts are empty, so the table states separately
    // whether a tooltip must exist.
    EXPECT_EQ(status->toolTip().isEmpty(), !test.tooltip) << status->toolTip().toStdString();
  }
}

TEST(LauncherViewTest, ActionButtonsKeepTheStandardSpacing) {
  TemporaryFolder root;
  testing::writeActive(root.path(), 5);
  LauncherView view(testModel(root.path()));
  view.show();
  ASSERT_TRUE(waitUntilIdle(view.model()));
  QRect launch = placeOf(view, part(view, "launch"));
  QRect check = placeOf(view, part(view, "check"));
  int spacing = view.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
  // A style may answer -1 when it has no single spacing for all controls. With a gap of zero the
  // pixel loop below would check nothing.
  ASSERT_GT(spacing, 0);
  // QRect::right() is the last column inside the button, hence the - 1: with right at 99 and the
  // next left at 106, columns 100 to 105 make a gap of 6.
  EXPECT_EQ(check.left() - launch.right() - 1, spacing);
  // Nothing of either button is drawn in the gap.
  QImage shot = view.grab().toImage();
  for (int x = launch.right() + 1; x < check.left(); ++x) {
    for (int y = launch.top(); y <= launch.bottom(); ++y) {
      ASSERT_EQ(shot.pixelColor(x, y), kBackground) << x << "," << y;
    }
  }
}

// Rows from top to bottom, in the window's tallest state.
const std::vector<std::vector<const char*>> kRows = {
    {"title", "badge"},
    {"tagline"},
    {"notes"},
    {"status"},
    {"progress"},
    {"launch", "check", "website"},
    {"platform", "rollback"},
};

// Keyed by name, so that two windows can be compared with one ==. A missing part throws in part().
std::map<std::string, QRect> placesOfParts(LauncherView& view) {
  std::map<std::string, QRect> places;
  for (const auto& row : kRows) {
    for (const char* name : row) {
      places[name] = placeOf(view, part(view, name));
    }
  }
  return places;
}

TEST(LauncherViewTest, BusyWindowWithALongStatusShowsEveryPartWhole) {
  TemporaryFolder folder;
  std::filesystem::path root = testing::longRoot(folder.path());
  // Held in an optional so that the test can end the server before the views are destroyed. As a
  // plain local declared ahead of them it would outlive them.
  std::optional<testing::HttpsServer> server(std::in_place);
  LauncherView view(testModel(root, {}, server->setup()));
  testing::showBusyWithLongStatus(view, root, *server);

  // The status is cut to its two lines, the second ending in "…"; the whole text is in the
  // tooltip and is what a screen reader reads.
  auto* status = part<QLabel>(view, "status");
  const QString full = view.model().status();
  QStringList lines = status->text().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 2) << status->text().toStdString();
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
  // Only the first line has to be an unchanged start of the status, as the second has lost its end
  // to the ellipsis.
  EXPECT_TRUE(full.startsWith(lines[0])) << full.toStdString();
  QFontMetrics metrics(status->font());
  for (const QString& line : lines) {
    EXPECT_LE(metrics.horizontalAdvance(line), status->contentsRect().width());
  }
  // Room for two lines but not for three: the label is neither clipped nor taller than its share
  // of the window.
  EXPECT_GE(status->height(), 2 * metrics.lineSpacing());
  EXPECT_LT(status->height(), 3 * metrics.lineSpacing());
  EXPECT_EQ(withoutSpaces(status->toolTip()), withoutSpaces(full));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name), full);

  // Each part lies inside the inset, at its full height, below the row before.
  QRect inside = view.rect().adjusted(32, 32, -32, -32);
  // The lowest position already taken. It starts at the inset's top edge, 32, and moves down row
  // by row.
  int above = inside.top();
  for (const auto& row : kRows) {
    // Both start at the opposite extreme, so the first part of the row replaces them.
    int top = view.height();
    int bottom = 0;
    for (const char* name : row) {
      SCOPED_TRACE(name);
      QWidget* widget = part(view, name);
      ASSERT_TRUE(widget->isVisible());
      QRect place = placeOf(view, widget);
      EXPECT_TRUE(inside.contains(place)) << place.top() << ".." << place.bottom();
      // The height a part needs comes from the most specific source it has: wrapped text at its
      // actual width, then a minimum height set on it, and otherwise its size hint.
      int needed = widget->hasHeightForWidth()   ? widget->heightForWidth(widget->width())
                   : widget->minimumHeight() > 0 ? widget->minimumHeight()
                                                 : widget->sizeHint().height();
      EXPECT_GE(place.height(), needed);
      top = std::min(top, place.top());
      bottom = std::max(bottom, place.bottom());
    }
    EXPECT_GE(top, above) << row.front();
    // bottom is the last line inside the row, so the next row may begin directly below it but may
    // not overlap it.
    above = bottom + 1;
  }

  // The same state with a one-line status has every part in the same place.
  TemporaryFolder other;
  testing::writeActive(other.path(), 5);
  // The previous build makes the rollback button appear, so that both windows show the same set of
  // parts.
  testing::writePrevious(other.path(), 4);
  server->serve(testing::kManifestPath, testing::Reply{.stallBeforeHead = true});
  LauncherView shortStatus(testModel(other.path(), {}, server->setup()));
  shortStatus.show();
  ASSERT_TRUE(shortStatus.model().busy());
  shortStatus.layout()->activate();
  ASSERT_TRUE(part(shortStatus, "rollback")->isVisible());
  // Equal places mean that the status keeps its two-line room even when one line is enough, so the
  // parts do not jump as the status changes.
  EXPECT_EQ(placesOfParts(shortStatus), placesOfParts(view));
  server.reset();  // ends the waiting checks, which the views wait for as they go
}

}  // namespace
}  // namespace brisvale

#include "view_test.moc"
