#include "ui/options_sheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/ascii.h"
#include "platform/paths.h"
#include "resources/strings.h"
#include "server/tpws_doc.h"
#include "ui/commands.h"
#include "ui/modal.h"
#include "ui/root_path.h"

namespace ui {

namespace {

// Returns the widget with its own type, so creating and naming fit in one expression. The numbers
// repeat between pages (1001 and 1006 are each used on two), so a search by object name has to
// start from the page, not from the sheet.
template <typename Widget>
Widget* Named(Widget* widget, int id) {
  widget->setObjectName(QString::number(id));
  return widget;
}

void ShowPageMessage(QWidget* page, const QString& text) {
  ShowModalMessage(page, QMessageBox::Critical, LoadText(resources::kAppTitle), text);
}

}  // namespace

CPropertyPage::CPropertyPage(CTpwsDoc& doc, int dialogId, const QString& title)
    : document(doc), title_(title) {
  setObjectName(QString::number(dialogId));
}

void CPropertyPage::SetLeastSize(int width, int height) {
  least_ = DialogUnits(*this, width, height);
}

QSize CPropertyPage::minimumSizeHint() const {
  return QWidget::minimumSizeHint().expandedTo(least_);
}

QSize CPropertyPage::sizeHint() const { return QWidget::sizeHint().expandedTo(least_); }

// The sheet calls this at every switch to the page, but only the first call fills the controls.
// The flag also tells Apply and reject which pages take part.
void CPropertyPage::Create() {
  if (created_) return;
  created_ = true;
  OnInitDialog();
}

// Passing false does nothing: only the sheet turns the Apply button off again, once Apply has
// succeeded.
void CPropertyPage::SetModified(bool isModified) {
  if (isModified) emit modified();
}

// General (dialog 131).

CGenPage::CGenPage(CTpwsDoc& doc)
    : CPropertyPage(doc, 131, QStringLiteral("General")),
      showListingIcons(doc.showListingIcons),
      allowListing(doc.allowListing),
      logHits(doc.logHits),
      keepAlive(doc.keepAlive),
      liveReload(doc.liveReload) {
  auto* group = new QGroupBox(QStringLiteral("Folder Listings"), this);
  allowBox_ = Named(new QCheckBox(QStringLiteral("&Allow Folder Listing"), group), 1006);
  iconsBox_ = Named(new QCheckBox(QStringLiteral("Display &Icons"), group), 1005);
  logBox_ = Named(new QCheckBox(QStringLiteral("&Log hits to file"), this), 1007);
  keepAliveBox_ =
      Named(new QCheckBox(QStringLiteral("&Keep connections open for browsers"), this), 1009);
  liveBox_ = Named(new QCheckBox(QStringLiteral("Reload pages when files &change"), this), 1030);
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(allowBox_);
  auto* indented = new QHBoxLayout;
  indented->addSpacing(20);
  indented->addWidget(iconsBox_);
  groupLayout->addLayout(indented);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addWidget(logBox_);
  layout->addWidget(keepAliveBox_);
  layout->addWidget(liveBox_);
  layout->addStretch();
  SetLeastSize(208, 71);
  // Only a click changes whether icons can be chosen: at opening they always can.
  connect(allowBox_, &QCheckBox::clicked, this,
          [this] { iconsBox_->setEnabled(allowBox_->isChecked()); });
}

void CGenPage::OnInitDialog() {
  allowBox_->setChecked(allowListing);
  iconsBox_->setChecked(showListingIcons);
  logBox_->setChecked(logHits);
  keepAliveBox_->setChecked(keepAlive);
  liveBox_->setChecked(liveReload);
}

bool CGenPage::OnKillActive() {
  allowListing = allowBox_->isChecked();
  showListingIcons = iconsBox_->isChecked();
  logHits = logBox_->isChecked();
  keepAlive = keepAliveBox_->isChecked();
  liveReload = liveBox_->isChecked();
  return true;
}

void CGenPage::OnOK(ServerSettings& next) {
  next.showListingIcons = showListingIcons;
  next.allowListing = allowListing;
  next.logHits = logHits;
  next.keepAlive = keepAlive;
  next.liveReload = liveReload;
}

// Root Dir (dialog 101).

CRootPage::CRootPage(CTpwsDoc& doc)
    : CPropertyPage(doc, 101, QStringLiteral("Root Dir")), rootFolder(doc.rootFolder) {
  folderEdit_ = Named(new QLineEdit(this), 1001);
  auto* reset = Named(new QPushButton(QStringLiteral("&Reset"), this), 1002);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("Root Directory:"), this);
  // The label names the field for a screen reader.
  label->setBuddy(folderEdit_);
  layout->addWidget(label);
  layout->addWidget(folderEdit_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(reset);
  layout->addLayout(row);
  layout->addStretch();
  SetLeastSize(222, 68);
  connect(folderEdit_, &QLineEdit::textChanged, this, [this] { SetModified(true); });
  connect(reset, &QPushButton::clicked, this, [this] { OnReset(); });
}

void CRootPage::OnInitDialog() { folderEdit_->setText(QString::fromStdString(rootFolder)); }

// The field is rewritten with the full form before the folder is tested, so the message appears
// over the path that was really looked up. When no full form can be made, both the typed text and
// rootFolder stay as they were. A folder that does not exist keeps the user on this page.
bool CRootPage::OnKillActive() {
  const std::string full = FullFolderPath(folderEdit_->text().toStdString());
  if (!full.empty()) {
    rootFolder = full;
    folderEdit_->setText(QString::fromStdString(full));
  }
  if (full.empty() || !platform::FolderExists(full)) {
    ShowPageMessage(this, LoadText(kStrBadRootFolder));
    folderEdit_->setFocus();
    return false;
  }
  return true;
}

void CRootPage::OnOK(ServerSettings& next) {
  if (rootFolder.size() > 1 && rootFolder.back() == '/') rootFolder.pop_back();
  // Folder names differ by letter case on this system: only an identical path is the same.
  if (rootFolder != next.rootFolder) next.rootFolder = rootFolder;
}

// Refills the field from the document, not from rootFolder, so a folder that was accepted on
// leaving the page but never applied is dropped too. rootFolder follows at the next OnKillActive.
// The Reset button and the sheet's reject both come here.
void CRootPage::OnReset() {
  folderEdit_->setText(QString::fromStdString(document.rootFolder));
  SetModified(true);
}

// Server Name (dialog 132).

CNamePage::CNamePage(CTpwsDoc& doc, std::string hostName)
    : CPropertyPage(doc, 132, QStringLiteral("Server Name")),
      customName(doc.serverNameChoice != 0 ? doc.serverName : std::string()),
      serverNameChoice(doc.serverNameChoice),
      port(static_cast<unsigned>(doc.port)),
      hostName_(std::move(hostName)) {
  auto* useDefault =
      Named(new QRadioButton(QStringLiteral("Use &Default Server Name"), this), 1006);
  auto* useThis = Named(new QRadioButton(QStringLiteral("Use &This Server Name:"), this), 1001);
  choice_ = new QButtonGroup(this);
  choice_->addButton(useDefault, 0);
  choice_->addButton(useThis, 1);
  nameEdit_ = Named(new QLineEdit(this), 1008);
  nameEdit_->setAccessibleName(QStringLiteral("Server name"));
  portEdit_ = Named(new QLineEdit(this), 1010);
  // Digits only, as typed; a pasted text is still checked when the page is left.
  portEdit_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), portEdit_));
  // Room for every port number in any font, and not much more.
  portEdit_->setMaximumWidth(
      std::max(100, portEdit_->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 24));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(useDefault);
  layout->addWidget(useThis);
  auto* indented = new QHBoxLayout;
  indented->addSpacing(20);
  indented->addWidget(nameEdit_);
  layout->addLayout(indented);
  auto* portRow = new QHBoxLayout;
  auto* portLabel = new QLabel(QStringLiteral("Port:"), this);
  portLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  portLabel->setBuddy(portEdit_);
  portRow->addWidget(portLabel);
  portRow->addWidget(portEdit_);
  portRow->addStretch();
  layout->addLayout(portRow);
  layout->addStretch();
  SetLeastSize(222, 74);

  connect(useDefault, &QRadioButton::clicked, this, [this] { nameEdit_->setEnabled(false); });
  connect(useThis, &QRadioButton::clicked, this, [this] {
    nameEdit_->setEnabled(true);
    nameEdit_->setFocus();
  });
}

void CNamePage::OnInitDialog() {
  nameEdit_->setText(QString::fromStdString(customName));
  if (QAbstractButton* button = choice_->button(serverNameChoice)) {
    button->setChecked(true);
  } else {
    // No button stands for the stored choice: none is selected.
    choice_->setExclusive(false);
    // An exclusive group does not let its checked button be unchecked, hence the switch to
    // non-exclusive around this loop.
    for (QAbstractButton* each : choice_->buttons()) each->setChecked(false);
    choice_->setExclusive(true);
  }
  portEdit_->setText(QString::number(port));
  // Any choice but 0 leaves the name editable, including a stored one that has no button.
  nameEdit_->setEnabled(serverNameChoice != 0);
}

// Checks only the port, and changes no member until it has passed. Empty text or "80a" gets the
// first message; "70000" gets the range message, and so does a number of twenty nines, where
// toULongLong overflows and clears inRange. 0 and 65535 are both accepted.
bool CNamePage::OnKillActive() {
  const QString text = portEdit_->text().trimmed();
  bool isNumber = !text.isEmpty();
  for (QChar c : text) isNumber = isNumber && c >= '0' && c <= '9';
  QString problem;
  bool inRange = false;
  const qulonglong value = text.toULongLong(&inRange);
  if (!isNumber)
    problem = QStringLiteral("Please enter a positive integer.");
  else if (!inRange || value > 65535)
    problem = QStringLiteral("Please enter an integer between %1 and %2.").arg(0).arg(65535);
  if (!problem.isEmpty()) {
    ShowPageMessage(this, problem);
    portEdit_->setFocus();
    portEdit_->selectAll();
    return false;
  }
  port = static_cast<unsigned>(value);
  customName = nameEdit_->text().toStdString();
  serverNameChoice = choice_->checkedId();  // -1 when none is selected
  return true;
}

void CNamePage::OnOK(ServerSettings& next) {
  std::string name = customName;
  if (serverNameChoice == 0 || customName.empty()) {
    // "Use This Server Name" with no name falls back to the default name.
    name = hostName_;
    serverNameChoice = 0;
  }
  next.serverNameChoice = serverNameChoice;
  if (!platform::SameIgnoringCase(name, next.serverName)) next.serverName = name;
  next.port = static_cast<int>(port);  // a new one asks for a restart
}

// The sheet.

COptionsSheet::COptionsSheet(CTpwsDoc& document, const std::string& hostName, QWidget* parent)
    : QDialog(parent),
      document_(document),
      general_(new CGenPage(document)),
      root_(new CRootPage(document)),
      name_(new CNamePage(document, hostName)) {
  setObjectName(QStringLiteral("OptionsSheet"));
  setWindowTitle(LoadText(kStrOptionsCaption));
  pages_ = {general_, root_, name_};
  tabs_ = new QTabWidget(this);
  // Every tab is shown whole: the sheet is made wide enough for them all, never scrolled.
  tabs_->setUsesScrollButtons(false);
  tabs_->setElideMode(Qt::ElideNone);
  tabs_->setAccessibleName(QStringLiteral("Pages"));
  for (CPropertyPage* page : pages_) {
    tabs_->addTab(page, page->title());
    connect(page, &CPropertyPage::modified, this, [this] { applyButton()->setEnabled(true); });
  }
  buttons_ = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  // "&Apply" would clash with "&Allow Folder Listing".
  applyButton()->setText(QStringLiteral("A&pply"));
  applyButton()->setEnabled(false);
  connect(buttons_, &QDialogButtonBox::accepted, this, &COptionsSheet::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &COptionsSheet::reject);
  connect(applyButton(), &QPushButton::clicked, this, [this] { Apply(); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(buttons_);

  general_->Create();
  tabs_->setCurrentIndex(0);
  connect(tabs_, &QTabWidget::currentChanged, this, &COptionsSheet::OnPageChanged);
  // A click, a key or the wheel that would change the page asks the page first, so that a
  // page that refuses stays shown behind its message instead of the one clicked, empty.
  tabs_->tabBar()->installEventFilter(this);
  tabs_->installEventFilter(this);
}

bool COptionsSheet::eventFilter(QObject* watched, QEvent* event) {
  bool changes = false;
  if (watched == tabs_->tabBar()) {
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* press = static_cast<QMouseEvent*>(event);
      const int index = tabs_->tabBar()->tabAt(press->position().toPoint());
      changes = press->button() == Qt::LeftButton && index >= 0 && index != current_;
    } else if (event->type() == QEvent::Wheel) {
      changes = true;
    } else if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      changes = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up ||
                key == Qt::Key_Down || key == Qt::Key_Home || key == Qt::Key_End;
    }
  } else if (watched == tabs_ && event->type() == QEvent::KeyPress) {
    const auto* press = static_cast<QKeyEvent*>(event);
    const int key = press->key();
    changes = (press->modifiers() & Qt::ControlModifier) &&
              (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_PageUp ||
               key == Qt::Key_PageDown);
  }
  // The page is asked again when the change comes; it has taken its values by then.
  if (changes && !pages_[static_cast<std::size_t>(current_)]->OnKillActive()) return true;
  return QDialog::eventFilter(watched, event);
}

QPushButton* COptionsSheet::applyButton() const {
  return buttons_->button(QDialogButtonBox::Apply);
}

// Runs when the tab widget has already switched, so a refusal has to switch it back. The index is
// -1 when the widget has no tabs left.
void COptionsSheet::OnPageChanged(int index) {
  if (index == current_ || index < 0) return;
  // The page left must accept its values first; until then the tab goes back to it.
  if (!pages_[static_cast<std::size_t>(current_)]->OnKillActive()) {
    // Keeps the switch back from announcing itself as another page change.
    QSignalBlocker block(tabs_);
    tabs_->setCurrentIndex(current_);
    return;
  }
  current_ = index;
  pages_[static_cast<std::size_t>(index)]->Create();
}

bool COptionsSheet::Apply() {
  if (!pages_[static_cast<std::size_t>(current_)]->OnKillActive()) return false;
  ServerSettings next = document_.settings();
  for (CPropertyPage* page : pages_)
    if (page->created()) page->OnOK(next);
  // Connections accepted from now on read what the pages chose.
  document_.ApplySettings(next);
  applyButton()->setEnabled(false);
  return true;
}

// A refused page leaves the sheet open, with its message already shown.
void COptionsSheet::accept() {
  if (Apply()) QDialog::accept();
}

// Cancel and Esc end here. Settings written by an earlier Apply stay in the document; only the
// controls are put back.
void COptionsSheet::reject() {
  for (CPropertyPage* page : pages_)
    if (page->created()) page->OnReset();
  QDialog::reject();
}

}  // namespace ui
