#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <filesystem>

#include "launcher/launcher_icon.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using testing::TemporaryFolder;

QSize square(int side) {
  return {side, side};
}

// A picture of one colour in FOLDER/SUB/icon.png.
void picture(const std::filesystem::path& folder, const char* sub, QSize size, QColor colour) {
  const std::filesystem::path place = folder / sub;
  std::filesystem::create_directories(place);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString((place / "icon.png").string()), "PNG"));
}

QColor middleOf(const QPixmap& pixmap) {
  const QImage image = pixmap.toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

TEST(LauncherIconTest, EachSizeIsDrawnFromTheNearestPictureNotSmallerThanIt) {
  TemporaryFolder folder;
  picture(folder.path(), "16x16", square(16), Qt::red);
  picture(folder.path(), "32x32", square(32), Qt::green);
  picture(folder.path(), "64x64", square(64), Qt::blue);
  // Not named as a square's size, or not a square: no size of the icon.
  picture(folder.path(), "scalable", square(48), Qt::black);
  picture(folder.path(), "16x32", QSize(16, 32), Qt::black);
  const QIcon icon = launcherIcon(QString::fromStdString(folder.path().string()));

  EXPECT_FALSE(icon.isNull());
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{square(16), square(32), square(64)}));
  const struct {
    int side;
    QColor colour;
  } cases[] = {
      {16, Qt::red},  {12, Qt::red},  {17, Qt::green}, {32, Qt::green},
      {48, Qt::blue}, {64, Qt::blue}, {256, Qt::blue},  // the largest, scaled up
  };
  for (const auto& [side, colour] : cases) {
    const QPixmap drawn = icon.pixmap(square(side));
    EXPECT_EQ(drawn.size(), square(side)) << side;
    EXPECT_EQ(middleOf(drawn), colour) << side;
  }
}

TEST(LauncherIconTest, TheProgramCarriesEverySizeOfTheDesktopIcon) {
  const QIcon icon = launcherIcon(QStringLiteral(":/icons"));
  EXPECT_EQ(icon.availableSizes(),
            (QList<QSize>{square(16), square(22), square(24), square(32), square(48), square(64),
                          square(128), square(256)}));
  EXPECT_FALSE(icon.pixmap(square(256)).isNull());
}

TEST(LauncherIconTest, AFolderWithoutPicturesGivesANullIcon) {
  TemporaryFolder folder;
  const QIcon icon = launcherIcon(QString::fromStdString(folder.path().string()));
  EXPECT_TRUE(icon.isNull());
  EXPECT_TRUE(icon.pixmap(square(32)).isNull());
}

}  // namespace
}  // namespace brisvale
