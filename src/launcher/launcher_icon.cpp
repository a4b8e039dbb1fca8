#include "launcher/launcher_icon.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QIconEngine>
#include <QMap>
#include <QPainter>
#include <QPixmap>
#include <QStringList>
#include <algorithm>
#include <utility>

namespace brisvale {
namespace {

// Its own engine, as QIcon's reads each file it is given at once (to learn its size, even
// where the size is given), and finding that engine loads the list of Qt's icon engine
// plugins: a tenth of the time to the first frame, for pictures only a taskbar shows.
class PngSizes final : public QIconEngine {
 public:
  explicit PngSizes(QMap<int, QString> files) : files_(std::move(files)) {}

  QPixmap pixmap(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
    if (files_.isEmpty() || size.isEmpty()) {
      return {};
    }
    // The smallest picture that is large enough, else the largest.
    auto file = files_.lowerBound(std::max(size.width(), size.height()));
    if (file == files_.end()) {
      --file;
    }
    QPixmap& picture = read_[file.key()];
    if (picture.isNull()) {
      picture.load(file.value(), "PNG");
    }
    if (picture.isNull() || picture.size() == size) {
      return picture;
    }
    return picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, pixmap(rect.size() * ratio, mode, state));
  }

  QSize actualSize(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
    return files_.isEmpty() ? QSize() : size;
  }

  QList<QSize> availableSizes(QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
    QList<QSize> sizes;
    for (int side : files_.keys()) {
      sizes.append(QSize(side, side));
    }
    return sizes;
  }

  bool isNull() override { return files_.isEmpty(); }
  QString key() const override { return QStringLiteral("brisvale-png-sizes"); }
  QIconEngine* clone() const override { return new PngSizes(*this); }

 private:
  QMap<int, QString> files_;  // by the side of the square picture
  QMap<int, QPixmap> read_;
};

}  // namespace

QIcon launcherIcon(const QString& folder) {
  QMap<int, QString> files;
  QDirIterator pictures(folder, {QStringLiteral("*.png")}, QDir::Files,
                        QDirIterator::Subdirectories);
  while (pictures.hasNext()) {
    const QFileInfo picture(pictures.next());
    const QStringList sides = picture.dir().dirName().split(u'x');
    bool wide = false;
    bool high = false;
    const int width = sides.value(0).toInt(&wide);
    const int height = sides.value(1).toInt(&high);
    if (sides.size() == 2 && wide && high && width == height && width > 0) {
      files.insert(width, picture.filePath());
    }
  }
  return QIcon(new PngSizes(std::move(files)));
}

}  // namespace brisvale
