#pragma once

// The options sheet "Server Options" and its three pages. A page takes its values from the
// document when the sheet is built, moves them into its controls when it is first shown,
// checks and takes them back when it is left, and puts them into the settings the sheet hands
// the document in one call when it is accepted (OK or Apply), but only when it has been shown.
// Nothing here writes the settings store; the document saves when it closes.

#include <QDialog>
#include <QWidget>
#include <string>
#include <vector>

#include "server/settings.h"

class CTpwsDoc;
class QButtonGroup;
class QCheckBox;
class QDialogButtonBox;
class QLineEdit;
class QTabWidget;

namespace ui {

class CPropertyPage : public QWidget {
  Q_OBJECT

 public:
  CPropertyPage(CTpwsDoc& document, int dialogId, const QString& title);

  const QString& title() const { return title_; }
  // At least the page's laid-out size, larger when the contents need it.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  bool created() const { return created_; }
  // First showing: the values go into the controls.
  void Create();

  virtual void OnInitDialog() {}
  // Leaving the page: the controls go into the values, checked; false keeps the page.
  virtual bool OnKillActive() { return true; }
  // The page's values go into the settings the sheet applies.
  virtual void OnOK(ServerSettings& next) { (void)next; }
  virtual void OnReset() {}

  void SetModified(bool modified);

 protected:
  // The page's laid-out size in dialog units.
  void SetLeastSize(int width, int height);

 signals:
  void modified();

 protected:
  CTpwsDoc& document;

 private:
  QString title_;
  bool created_ = false;
  QSize least_;
};

class CGenPage final : public CPropertyPage {
  Q_OBJECT

 public:
  explicit CGenPage(CTpwsDoc& document);
  void OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK(ServerSettings& next) override;

  bool showListingIcons;
  bool allowListing;
  bool logHits;
  bool keepAlive;
  bool liveReload;

 private:
  QCheckBox* allowBox_;
  QCheckBox* iconsBox_;
  QCheckBox* logBox_;
  QCheckBox* keepAliveBox_;
  QCheckBox* liveBox_;
};

class CRootPage final : public CPropertyPage {
  Q_OBJECT

 public:
  explicit CRootPage(CTpwsDoc& document);
  void OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK(ServerSettings& next) override;
  void OnReset() override;

  std::string rootFolder;

 private:
  QLineEdit* folderEdit_;
};

class CNamePage final : public CPropertyPage {
  Q_OBJECT

 public:
  CNamePage(CTpwsDoc& document, std::string hostName);
  void OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK(ServerSettings& next) override;

  std::string customName;
  int serverNameChoice;
  unsigned port;

 private:
  std::string hostName_;
  QButtonGroup* choice_;
  QLineEdit* nameEdit_;
  QLineEdit* portEdit_;
};

class COptionsSheet final : public QDialog {
  Q_OBJECT

 public:
  COptionsSheet(CTpwsDoc& document, const std::string& hostName, QWidget* parent = nullptr);

  // Apply: the current page is checked, then every shown page writes the document. False when
  // the current page refused to be left.
  bool Apply();
  void accept() override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

  CGenPage& general() { return *general_; }
  CRootPage& root() { return *root_; }
  CNamePage& name() { return *name_; }
  QTabWidget* tabs() const { return tabs_; }
  QPushButton* applyButton() const;

 private:
  void OnPageChanged(int index);

  CTpwsDoc& document_;
  // Owned by the tab widget, as its pages.
  CGenPage* general_;
  CRootPage* root_;
  CNamePage* name_;
  std::vector<CPropertyPage*> pages_;
  QTabWidget* tabs_;
  QDialogButtonBox* buttons_;
  int current_ = 0;
};

}  // namespace ui
