#pragma once

// The command and resource numbers of the desktop, and the small helpers that every widget
// uses to make its actions and texts. The numbers stay as identifiers (an action's data and
// object name, a widget's object name) so that tests and tools find them.

#include <QAction>
#include <QIcon>
#include <QString>
#include <string>

class QWidget;

namespace ui {

enum Command : int {
  kCmdLargeIcons = 32771,
  kCmdSmallIcons = 32772,
  kCmdList = 32773,
  kCmdDetails = 32774,
  kCmdClearView = 32775,
  kCmdProperties = 32776,
  kCmdEdit = 32780,
  kCmdOpen = 32781,
  kCmdClear = 32783,
  kCmdRestart = 32787,
  kCmdShowWindow = 32788,
  kCmdStopServer = 32789,
  // Our own, outside the numbers the other menu commands use.
  kCmdOpenInBrowser = 40001,
  kCmdAbout = 57664,
  kCmdExit = 57665,
  kCmdNextPane = 57680,
  kCmdPrevPane = 57681,
  kCmdStatusBar = 59393,
};

// String-table numbers that only the desktop uses.
enum DesktopString : int {
  kStrColumnHeadingFirst = 101,  // 101 to 106, one per column
  kStrBadRootFolder = 110,
  kStrIdleText = 57345,
  kStrOptionsCaption = 57348,
  kStrUptimeNotListening = 57360,
  kStrUptimeHours = 57361,
  kStrUptimeDays = 57362,
  kStrUptimeIndicator = 59143,
};

// The text of the string table entry, as a QString.
QString LoadText(int id);

// Text shown in a widget: control bytes escaped as the console lines escape them, so that no
// control character reaches a label.
QString ShownText(const std::string& text);

// An action for a command: its number as data and object name, its prompt from the string
// table entry of the same number (before "\n" the status bar text, after it the tooltip).
QAction* MakeCommand(QObject* parent, int command, const char* text);

// The command number of an action made by MakeCommand, or 0.
int CommandOf(const QAction* action);

// The action of that command among the widget's children, or null.
QAction* FindCommand(const QObject* owner, int command);

// The application icon (window, tray, about box); empty when no image was built in.
QIcon AppIcon();

// One of the six hit images at 16 and 32 pixels (and their high-density forms).
QIcon HitIcon(int image);

}  // namespace ui
