#include "ui/main_frame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <algorithm>

#include "platform/clock.h"
#include "platform/registry_file.h"
#include "resources/strings.h"
#include "server/tpws_doc.h"
#include "ui/about_dialog.h"
#include "ui/commands.h"
#include "ui/modal.h"
#include "ui/options_sheet.h"
#include "ui/shell_verbs.h"
#include "ui/tpws_view.h"
#include "ui/tray_icon.h"
#include "ui/uptime.h"

namespace ui {

CMainFrame::CMainFrame(CTpwsDoc& document, std::string hostName, bool hasTray, CShellVerbs& shell)
    : document_(document), hostName_(std::move(hostName)), hasTray_(hasTray), shell_(shell) {
  setObjectName(QStringLiteral("BrannicTPWS"));
  setWindowIcon(AppIcon());
  view_ = new CTpwsView(document_, shell_, this);
  setCentralWidget(view_);
  CreateMenus();
  CreateStatusBar();
  // At first start wide enough for every column, but no wider than the screen leaves room for.
  int width = std::max(760, view_->ColumnsWidth());
  if (const QScreen* shown = screen()) width = std::min(width, shown->availableGeometry().width());
  resize(width, 420);

  auto caption = [this](const std::string& title) {
    setWindowTitle(ShownText(title) + QStringLiteral(" - ") + LoadText(resources::kAppTitle));
  };
  caption(document_.GetTitle());
  document_.onTitleChanged = caption;
  document_.onLogError = [this](const std::string& text) { OnLogError(text); };
  shell_.onFailed = [this](const std::string& text) { statusBar()->showMessage(ShownText(text)); };

  UpdateUptime();
  uptimeTimer_.setInterval(kUptimeIntervalMs);
  connect(&uptimeTimer_, &QTimer::timeout, this, &CMainFrame::UpdateUptime);
  uptimeTimer_.start();
  if (hasTray_) CreateTrayIcon();
}

CMainFrame::~CMainFrame() {
  document_.onTitleChanged = nullptr;
  document_.onLogError = nullptr;
  shell_.onFailed = nullptr;
}

QAction* CMainFrame::Command(int command, const char* text, std::function<void()> run) {
  QAction* action = MakeCommand(this, command, text);
  connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
  return action;
}

void CMainFrame::CreateMenus() {
  // Menu 128.
  QMenu* server = menuBar()->addMenu(QStringLiteral("&Server"));
  server->addAction(Command(kCmdRestart, "&Restart", [this] { document_.OnServerRestart(); }));
  server->addAction(Command(kCmdOpenInBrowser, "Open in &Browser", [this] { OnOpenInBrowser(); }));
  server->addSeparator();
  server->addAction(Command(kCmdProperties, "&Properties...", [this] { OnServerProperties(); }));
  server->addSeparator();
  server->addAction(Command(kCmdExit, "E&xit", [this] { EndProgram(); }));

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  QAction* statusBarItem = Command(kCmdStatusBar, "&Status Bar", [] {});
  statusBarItem->setCheckable(true);
  statusBarItem->setChecked(true);
  connect(statusBarItem, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
  view->addAction(statusBarItem);
  view->addSeparator();
  const QList<QAction*> modes = view_->viewActions();
  view->addActions(modes.mid(0, 4));
  view->addSeparator();
  view->addAction(modes.at(4));

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(Command(kCmdAbout, "&About...", [this] {
    CAboutDialog about(this);
    RunModal(about);
  }));

  // Accelerators 128: the next and previous pane; the window has one pane, so they change
  // nothing, but they are taken, as before.
  QAction* nextPane = Command(kCmdNextPane, "Next Pane", [] {});
  nextPane->setShortcut(QKeySequence(Qt::Key_F6));
  QAction* previousPane = Command(kCmdPrevPane, "Previous Pane", [] {});
  previousPane->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6));
  addAction(nextPane);
  addAction(previousPane);
}

void CMainFrame::CreateStatusBar() {
  // Pane 0 is a normal widget: a menu item's prompt, a temporary message, covers it.
  idlePane_ = new QLabel(LoadText(kStrIdleText), this);
  idlePane_->setObjectName(QStringLiteral("idlePane"));
  statusBar()->addWidget(idlePane_, 1);
  uptimePane_ = new QLabel(this);
  uptimePane_->setObjectName(QStringLiteral("59143"));
  uptimePane_->setMinimumWidth(
      uptimePane_->fontMetrics().horizontalAdvance(LoadText(kStrUptimeIndicator)) + 8);
  statusBar()->addPermanentWidget(uptimePane_);
}

void CMainFrame::CreateTrayIcon() {
  // Menu 136; its first item is the default command of a double click.
  // A window of its own, owned by no other: a dialog modal to the frame leaves it usable.
  trayMenu_ = std::make_unique<QMenu>();
  trayMenu_->setObjectName(QStringLiteral("136"));
  trayMenu_->addAction(
      Command(kCmdShowWindow, "Open Tolvan Personal Web Server", [this] { ShowWindow(); }));
  trayMenu_->addAction(
      Command(kCmdOpenInBrowser, "Open in &Browser", [this] { OnOpenInBrowser(); }));
  trayMenu_->addAction(Command(kCmdStopServer, "Stop the Server", [this] { EndProgram(); }));
  trayIcon_ = std::make_unique<CTrayIcon>();
  trayIcon_->SetOwner(this);
  trayIcon_->SetIconHandle(AppIcon());
  trayIcon_->SetTooltip(LoadText(resources::kAppTitle));
  trayIcon_->SetMenu(trayMenu_.get());
  trayIcon_->Show(true);
}

void CMainFrame::UpdateUptime() {
  const bool listening = document_.listenSocket != nullptr;
  const platform::TimeValue span = platform::Now() - document_.listenStartTime;
  uptimePane_->setText(QString::fromStdString(UptimeText(listening, span)));
  uptimePane_->repaint();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // Closing never ends the program: the server keeps serving behind the tray icon.
  event->ignore();
  if (hasTray_)
    HideWindow();
  else
    showMinimized();
}

void CMainFrame::HideWindow() {
  // A window shown again is put back where it was: a window manager places a window it maps
  // anew wherever it likes.
  if (isVisible() && !isMinimized()) placed_ = normalGeometry();
  hide();
}

void CMainFrame::ShowWindow() {
  if (!isVisible() && placed_.isValid()) {
    if (KnowsPlaces())
      setGeometry(placed_);
    else
      resize(placed_.size());
  }
  showNormal();
  raise();
  activateWindow();
}

bool CMainFrame::KnowsPlaces() {
  // A Wayland client is never told where its windows are, nor may it place them.
  return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
}

void CMainFrame::KeepPlaceIn(platform::RegistryFile* store) {
  store_ = store;
  if (!store_) return;
  int values[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::optional<std::string> text = store_->GetString(kWindowKey, kWindowValues[i]);
    bool isNumber = false;
    if (text) values[i] = QString::fromStdString(*text).toInt(&isNumber);
    if (!isNumber) return;  // nothing kept yet, or not by us: the first start's place
  }
  QRect kept(values[0], values[1], values[2], values[3]);
  // Only a place that still lies on a screen is taken, and never larger than that screen.
  const QScreen* on = QGuiApplication::screenAt(kept.center());
  if (kept.width() < 100 || kept.height() < 100) return;
  if (!on) on = screen();
  if (!on) return;
  const QRect available = on->availableGeometry();
  kept.setSize(kept.size().boundedTo(available.size()));
  if (!KnowsPlaces() || !QGuiApplication::screenAt(kept.center())) {
    resize(kept.size());
    placed_ = QRect(pos(), kept.size());
    return;
  }
  setGeometry(kept);
  placed_ = kept;
}

void CMainFrame::SavePlace() {
  if (!store_) return;
  if (isVisible() && !isMinimized()) placed_ = normalGeometry();
  const QRect kept = placed_.isValid() ? placed_ : geometry();
  const int values[4] = {kept.x(), kept.y(), kept.width(), kept.height()};
  store_->CreateKey(kWindowKey);
  // Decimal text of our own, as every other value of the store: it writes no binary.
  for (int i = 0; i < 4; ++i)
    if (i >= 2 || KnowsPlaces())
      store_->SetString(kWindowKey, kWindowValues[i], std::to_string(values[i]));
}

void CMainFrame::EndProgram() {
  if (ended_) return;
  ended_ = true;
  uptimeTimer_.stop();
  if (trayIcon_) trayIcon_->Show(false);
  // The place goes into the store before the document saves it.
  SavePlace();
  hide();
  document_.OnCloseDocument();
  if (onEnded) onEnded();
}

void CMainFrame::OnServerProperties() {
  document_.restartNeeded = false;
  {
    COptionsSheet sheet(document_, hostName_, this);
    RunModal(sheet);
  }
  // A stop signal ends the program from inside the sheet's loop: the document is closed and
  // its settings saved, so nothing may listen again (a port refused now would put a message
  // box in the way of the exit). Otherwise, also after Cancel, a port applied takes effect.
  if (ended_) return;
  if (document_.restartNeeded) {
    document_.StartListening();
    document_.SetTitle();
  }
}

void CMainFrame::OnOpenInBrowser() {
  if (!document_.listenSocket) return;
  std::string url = "http://localhost";
  if (document_.port != 80) url += ":" + std::to_string(document_.port);
  shell_.OpenUrl(url + "/");
}

void CMainFrame::OnLogError(const std::string& text) {
  const QString shown = ShownText(text);
  statusBar()->showMessage(shown);
  // Nobody sees the status bar of a hidden window.
  if (trayIcon_ && !isVisible()) trayIcon_->ShowNotification(LoadText(resources::kAppTitle), shown);
}

}  // namespace ui
