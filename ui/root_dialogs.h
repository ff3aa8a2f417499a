#pragma once

// The start-up check of the root folder: a missing folder can be created or another one
// named, a path that is no folder corrected. The server keeps serving while the dialogs are
// open, since their loops run the engine's.

#include <QDialog>
#include <string>

class CTpwsDoc;
class QLineEdit;

namespace ui {

// Dialogs 109 and 130: a text, the folder's edit field (1001), OK and Cancel.
class CRootFolderDialog : public QDialog {
  Q_OBJECT

 public:
  // Shown in the field when the dialog opens; what the field holds when OK is pressed.
  std::string folderPath;

  void accept() override;
  // At least the dialog's laid-out size, larger when the contents need it.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  CRootFolderDialog(int dialogId, const QString& text, const QString& ok, const QString& cancel,
                    QWidget* parent);

 private:
  QLineEdit* edit_;
  QSize least_;
};

class CCreateRootDlg final : public CRootFolderDialog {
  Q_OBJECT

 public:
  explicit CCreateRootDlg(QWidget* parent = nullptr);
};

class CRootNotFolderDlg final : public CRootFolderDialog {
  Q_OBJECT

 public:
  explicit CRootNotFolderDlg(QWidget* parent = nullptr);
};

// Asks until the root folder exists as a folder or the user cancels; only an existing folder
// is stored, as a full path. `owner` owns the "Create Directory failed" message.
void CheckRootFolder(CTpwsDoc& document, QWidget* owner);

}  // namespace ui
