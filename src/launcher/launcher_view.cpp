#include "launcher/launcher_view.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QStyleFactory>
#include <QTextLayout>
#include <QToolTip>
#include <cmath>

namespace brisvale {
namespace {

const QColor kAccent(0xB2, 0x3D, 0x1A);
const QColor kBackground(0xF7, 0xF0, 0xE0);
// Black at 85 %, 50 % and 25 % over the background: primary, dimmed and disabled text.
const QColor kText(0x25, 0x24, 0x22);
const QColor kSecondaryText(0x7C, 0x78, 0x70);
const QColor kDisabledText(0xB9, 0xB4, 0xA8);
const QColor kLink(0x00, 0x68, 0xDA);

// The text styles, in pixels.
constexpr int kTitlePixels = 36;
constexpr int kTitle2Pixels = 17;
constexpr int kBodyPixels = 13;
constexpr int kCaptionPixels = 10;

constexpr int kInset = 32;
constexpr int kSpacing = 22;

// The system's Chinese face on a Mac, then what Linux desktops carry. Only those present
// are named: every font of the window would otherwise ask the system again for each one
// that is missing, which costs a noticeable part of the start.
const QStringList& fontFamilies() {
  static const QStringList families = [] {
    QStringList wanted = {QStringLiteral("PingFang SC"), QStringLiteral("Noto Sans CJK SC"),
                          QStringLiteral("WenQuanYi Micro Hei")};
    QStringList present;
    for (const QString& family : wanted) {
      if (QFontDatabase::hasFamily(family)) {
        present.append(family);
      }
    }
    return present.isEmpty() ? wanted : present;
  }();
  return families;
}

QFont textFont(int pixels, QFont::Weight weight = QFont::Normal) {
  QFont font;
  font.setFamilies(fontFamilies());
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

void setUp(QLabel* label, const char* name, const QFont& font) {
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(font);
  // Model texts come from the network: never read them as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // A text is never squeezed below the lines it needs; the gaps between rows give way.
  QSizePolicy policy = label->sizePolicy();
  policy.setVerticalPolicy(QSizePolicy::Minimum);
  label->setSizePolicy(policy);
}

QLabel* label(const char* name, const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  setUp(label, name, font);
  return label;
}

// A row of the window, its children the style's standard spacing apart: a layout without
// a spacing of its own takes its parent's, and the root stack has none (its gaps are items).
QHBoxLayout* row() {
  auto* layout = new QHBoxLayout;
  layout->setSpacing(launcherStyle()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
  return layout;
}

// A gap between rows: the full spacing while the window has room, less when a busy window
// with a long status needs the height.
QSpacerItem* gap() {
  return new QSpacerItem(0, kSpacing, QSizePolicy::Minimum, QSizePolicy::Maximum);
}

// A short caption on a capsule: a rectangle whose short sides are half circles.
class Badge : public QWidget {
 public:
  Badge(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    setFont(textFont(kCaptionPixels));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    QFontMetrics metrics(font());
    constexpr int kPadding = 8;
    return {metrics.horizontalAdvance(text_) + 2 * kPadding, metrics.height() + 2 * kPadding};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF bounds = rect();
    double radius = bounds.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, radius, radius);
    painter.fillPath(capsule, QColor(0, 0, 0, 20));  // black at 8 %
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(bounds, Qt::AlignCenter, text_);
  }

 private:
  QString text_;
};

// The window's one prominent action: a button filled with the accent colour.
class ProminentButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

  QSize sizeHint() const override {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 32, metrics.height() + 8};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = !isEnabled() ? QColor(178, 61, 26, 90) : isDown() ? kAccent.darker(125) : kAccent;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
    if (hasFocus()) {
      painter.setPen(QPen(QColor(255, 255, 255, 160), 1.5));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 4, 4);
    }
    painter.setPen(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 200));
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

// A link: its text alone, in the link colour, with a pointing hand over it.
class LinkButton : public QAbstractButton {
 public:
  LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()), metrics.height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QFont shown = font();
    shown.setUnderline(hasFocus() || underMouse());
    painter.setFont(shown);
    QColor link = palette().color(QPalette::Link);
    painter.setPen(isDown() ? link.darker(130) : link);
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    update();
  }
};

// A thin determinate bar: a faint track, filled from the left in the accent colour.
class AccentBar : public QProgressBar {
 public:
  explicit AccentBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    setFixedHeight(6);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QRectF track = rect();
    double radius = track.height() / 2;
    painter.setBrush(QColor(0, 0, 0, 26));
    painter.drawRoundedRect(track, radius, radius);
    double span = maximum() - minimum();
    double done = span > 0 ? (value() - minimum()) / span : 0;
    if (done > 0) {
      painter.setBrush(kAccent);
      painter.drawRoundedRect(
          QRectF(track.left(), track.top(), track.width() * done, track.height()), radius, radius);
    }
  }
};

// Fusion everywhere in the window, so a desktop theme cannot restyle it.
void applyStyle(QWidget* root) {
  root->setStyle(launcherStyle());
  for (QWidget* child : root->findChildren<QWidget*>()) {
    child->setStyle(launcherStyle());
  }
}

}  // namespace

// The status line: the height of kStatusLines lines, whatever it shows, so that no status
// moves the other rows. A longer text ends its last line with "…" and is shown whole in
// the tooltip, which also carries a failure's technical text.
class StatusLabel : public QLabel {
 public:
  static constexpr int kStatusLines = 2;
  // Technical texts can be long (a JSON reader quotes what it read): the tooltip shows
  // this many lines of one.
  static constexpr int kTooltipLines = 12;

  using QLabel::QLabel;

  // Call once the label has its font.
  void reserveLines() {
    // A shorter text sits on the bottom line, just above the rows below, as a single line
    // after the flexible space would.
    setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    setText(QStringList(kStatusLines, QStringLiteral("国")).join(QLatin1Char('\n')));
    setFixedHeight(sizeHint().height());
    setText(full_);
  }

  void showStatus(const QString& text, const QString& detail) {
    if (text == full_ && detail == detail_) {
      return;
    }
    full_ = text;
    detail_ = detail;
    fit();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    fit();
  }

 private:
  void fit() {
    // Measured a little narrower than the label: its own text layout may place a glyph a
    // pixel further than this one, and must still find every line fits.
    constexpr int kSlack = 4;
    const int width = contentsRect().width() - kSlack;
    if (width <= 0) {
      return;  // not laid out yet
    }
    // Shown as it is when the label's own wrapping fits it in: with more room than here, it
    // needs no more lines. Otherwise broken here, and not again by the label.
    const bool asItIs = fitsAsItIs(width);
    const QString shown = asItIs ? full_ : fitted(full_, font(), width, kStatusLines);
    setWordWrap(asItIs);
    QStringList tip;
    if (shown != full_) {
      tip.append(fitted(full_, QToolTip::font(), width, kTooltipLines));
    }
    if (!detail_.isEmpty()) {
      tip.append(fitted(detail_, QToolTip::font(), width, kTooltipLines));
    }
    setToolTip(tip.join(QStringLiteral("\n\n")));
    // Screen readers read the whole status, and a failure's technical text on request.
    setAccessibleName(shown != full_ ? full_ : QString());
    setAccessibleDescription(detail_);
    if (text() != shown) {
      setText(shown);
    }
  }

  // Whether the label, breaking the text only at word boundaries, gets it into its lines.
  bool fitsAsItIs(int width) const {
    QTextLayout layout(withLineBreaks(full_), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    bool fits = true;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      fits = fits && line.naturalTextWidth() <= width;
      ++lines;
    }
    layout.endLayout();
    return fits && lines <= kStatusLines;
  }

  // A plain label breaks its lines at line feeds; a text layout, at line separators.
  static QString withLineBreaks(QString text) {
    return text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  }

  // `text` in lines no wider than `width` in `font`, broken at word boundaries where it
  // can and inside a word too long for a line, at most `maxLines` of them, the last ending
  // in "…" when the text goes on.
  static QString fitted(const QString& text, const QFont& font, int width, int maxLines) {
    const QString broken = withLineBreaks(text);
    QTextLayout layout(broken, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      if (lines.size() + 1 == maxLines) {
        QString rest = broken.mid(line.textStart());
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        lines.append(QFontMetrics(font).elidedText(rest.trimmed(), Qt::ElideRight, width));
        break;
      }
      lines.append(broken.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
  }

  QString full_;
  QString detail_;
};

QStyle* launcherStyle() {
  // Owned by the application, so it outlives every widget that uses it.
  static QStyle* style = [] {
    QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    fusion->setParent(qApp);
    return fusion;
  }();
  return style;
}

QPalette launcherPalette() {
  QPalette palette(Qt::white, kBackground);
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    bool disabled = group == QPalette::Disabled;
    QColor text = disabled ? kDisabledText : kText;
    palette.setColor(group, QPalette::Window, kBackground);
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::AlternateBase, QColor(0xF4, 0xF4, 0xF4));
    palette.setColor(group, QPalette::Text, text);
    palette.setColor(group, QPalette::PlaceholderText, kSecondaryText);
    palette.setColor(group, QPalette::Button, Qt::white);
    palette.setColor(group, QPalette::ButtonText, text);
    palette.setColor(group, QPalette::BrightText, Qt::white);
    palette.setColor(group, QPalette::ToolTipBase, QColor(0xFF, 0xFF, 0xF2));
    palette.setColor(group, QPalette::ToolTipText, kText);
    palette.setColor(group, QPalette::Highlight, QColor(0xB3, 0xD7, 0xFF));
    palette.setColor(group, QPalette::HighlightedText, kText);
    palette.setColor(group, QPalette::Link, kLink);
    palette.setColor(group, QPalette::LinkVisited, kLink);
  }
  return palette;
}

LauncherView::LauncherView(std::unique_ptr<LauncherModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setWindowTitle(QStringLiteral("澜汐界启动器"));
  setFixedSize(600, 350);
  setPalette(launcherPalette());
  setAutoFillBackground(true);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(kInset, kInset, kInset, kInset);
  root->setSpacing(0);

  auto* header = row();
  header->addWidget(
      label("title", QStringLiteral("澜汐界"), textFont(kTitlePixels, QFont::ExtraBold), this));
  header->addStretch();
  auto* badge = new Badge(QStringLiteral("开发预览"), this);
  badge->setObjectName(QStringLiteral("badge"));
  header->addWidget(badge);
  root->addLayout(header);

  root->addItem(gap());
  root->addWidget(
      label("tagline", QStringLiteral("下一段生活，由你开始。"), textFont(kTitle2Pixels), this));

  root->addItem(gap());
  notes_ = label("notes", QString(), textFont(kBodyPixels), this);
  QPalette dimmed = notes_->palette();
  dimmed.setColor(QPalette::WindowText, kSecondaryText);
  notes_->setPalette(dimmed);
  root->addWidget(notes_);

  root->addItem(gap());
  root->addStretch();
  status_ = new StatusLabel(this);
  setUp(status_, "status", textFont(kBodyPixels));
  status_->reserveLines();
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  root->addWidget(status_);

  // The bar and the gap above it come and go together.
  progressRow_ = new QWidget(this);
  auto* progressLayout = new QVBoxLayout(progressRow_);
  progressLayout->setContentsMargins(0, 0, 0, 0);
  progressLayout->setSpacing(0);
  progressLayout->addItem(gap());
  progress_ = new AccentBar(progressRow_);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setRange(0, 1000);
  progressLayout->addWidget(progress_);
  root->addWidget(progressRow_);

  root->addItem(gap());
  auto* actions = row();
  launch_ = new ProminentButton(QStringLiteral("进入澜汐界"), this);
  launch_->setObjectName(QStringLiteral("launch"));
  launch_->setFont(textFont(kBodyPixels));
  actions->addWidget(launch_);
  check_ = new QPushButton(QStringLiteral("检查更新"), this);
  check_->setObjectName(QStringLiteral("check"));
  check_->setFont(textFont(kBodyPixels));
  actions->addWidget(check_);
  actions->addStretch();
  auto* website = new LinkButton(QStringLiteral("官网与账号"), this);
  website->setObjectName(QStringLiteral("website"));
  website->setFont(textFont(kBodyPixels));
  actions->addWidget(website);
  root->addLayout(actions);

  root->addItem(gap());
  auto* footer = row();
  QLabel* platform = label("platform", QString::fromStdString(model_->platformLine()),
                           textFont(kCaptionPixels), this);
  QPalette footerPalette = platform->palette();
  footerPalette.setColor(QPalette::WindowText, kSecondaryText);
  platform->setPalette(footerPalette);
  platform->setWordWrap(false);
  footer->addWidget(platform);
  footer->addStretch();
  rollback_ = new QPushButton(QStringLiteral("恢复上一版本"), this);
  rollback_->setObjectName(QStringLiteral("rollback"));
  rollback_->setFont(textFont(kCaptionPixels));
  footer->addWidget(rollback_);
  root->addLayout(footer);

  applyStyle(this);

  connect(launch_, &QPushButton::clicked, model_.get(), &LauncherModel::launch);
  connect(check_, &QPushButton::clicked, model_.get(), [this] { model_->refresh(); });
  connect(rollback_, &QPushButton::clicked, model_.get(), [this] { model_->rollback(); });
  connect(website, &QAbstractButton::clicked, model_.get(), &LauncherModel::openWebsite);
  for (auto signal : {&LauncherModel::statusChanged, &LauncherModel::notesChanged,
                      &LauncherModel::statusDetailChanged, &LauncherModel::progressChanged,
                      &LauncherModel::busyChanged, &LauncherModel::installedChanged,
                      &LauncherModel::canRollbackChanged}) {
    connect(model_.get(), signal, this, &LauncherView::showModel);
  }
  showModel();
}

LauncherView::~LauncherView() {
  appearance_.request_stop();
}

void LauncherView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window coming back from being minimised is not shown anew. Two checks at once would
  // only step on each other, so a window shown again during one leaves it to finish.
  if (!event->spontaneous() && !model_->busy()) {
    appearance_ = std::stop_source();
    model_->refresh(appearance_.get_token());
  }
}

void LauncherView::closeEvent(QCloseEvent* event) {
  appearance_.request_stop();
  QWidget::closeEvent(event);
  if (event->isAccepted()) {
    emit closed();
  }
}

void LauncherView::showModel() {
  const LauncherModel& model = *model_;
  status_->showStatus(model.status(), model.statusDetail());
  notes_->setText(model.notes());
  progress_->setValue(static_cast<int>(std::lround(model.progress() * progress_->maximum())));
  progressRow_->setVisible(model.busy());
  launch_->setEnabled(model.installed() && !model.busy());
  check_->setEnabled(!model.busy());
  rollback_->setVisible(model.canRollback());
  rollback_->setEnabled(!model.busy());
}

}  // namespace brisvale
