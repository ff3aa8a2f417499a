#include "ui/root_dialogs.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/paths.h"
#include "server/tpws_doc.h"
#include "ui/modal.h"
#include "ui/root_path.h"

namespace ui {

CRootFolderDialog::CRootFolderDialog(int dialogId, const QString& text, const QString& ok,
                                     const QString& cancel, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QString::number(dialogId));
  setWindowTitle(QStringLiteral("HTTP Root Folder"));
  auto* label = new QLabel(text, this);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("1001"));
  edit_->setAccessibleName(QStringLiteral("Root folder"));
  edit_->setMinimumWidth(320);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* okButton = buttons->addButton(ok, QDialogButtonBox::AcceptRole);
  okButton->setObjectName(QStringLiteral("1"));
  okButton->setDefault(true);
  buttons->addButton(cancel, QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("2"));
  buttons->setCenterButtons(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(edit_);
  layout->addWidget(buttons);
  least_ = DialogUnits(*this, 186, dialogId == 109 ? 68 : 73);
}

QSize CRootFolderDialog::minimumSizeHint() const {
  return QDialog::minimumSizeHint().expandedTo(least_);
}

QSize CRootFolderDialog::sizeHint() const { return QDialog::sizeHint().expandedTo(least_); }

// Fills the field here rather than in the constructor, because the caller sets folderPath only
// after the dialog is built.
void CRootFolderDialog::showEvent(QShowEvent* event) {
  edit_->setText(QString::fromStdString(folderPath));
  QDialog::showEvent(event);
}

// Runs only for OK, so after Cancel folderPath still holds what the caller put in.
void CRootFolderDialog::accept() {
  folderPath = edit_->text().toStdString();
  QDialog::accept();
}

// The dialog creates nothing itself; CheckRootFolder makes the folder after OK.
CCreateRootDlg::CCreateRootDlg(QWidget* parent)
    : CRootFolderDialog(109,
                        QStringLiteral("The specified HTTP Root directory does not exist.\n"
                                       "Enter a new folder or select OK to create it."),
                        QStringLiteral("&OK"), QStringLiteral("&Cancel"), parent) {}

CRootNotFolderDlg::CRootNotFolderDlg(QWidget* parent)
    : CRootFolderDialog(130,
                        QStringLiteral("The specified HTTP Root is not a folder. Please enter the "
                                       "full path of the folder you wish to use:"),
                        QStringLiteral("OK"), QStringLiteral("Cancel"), parent) {}

void CheckRootFolder(CTpwsDoc& document, QWidget* owner) {
  std::string path = document.rootFolder;
  for (;;) {
    const std::uint32_t attributes = platform::GetFileAttributes(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) {
      CCreateRootDlg dialog(owner);
      dialog.folderPath = path;
      if (RunModal(dialog) != QDialog::Accepted) return;
      // Stored as a full path: a relative root would put every request outside it.
      const std::string full = FullFolderPath(dialog.folderPath);
      path = full.empty() ? dialog.folderPath : full;
      if (platform::GetFileAttributes(path) == platform::INVALID_FILE_ATTRIBUTES &&
          !QDir().mkdir(QString::fromStdString(path))) {
        // The path is in the text as well: window managers cut long captions.
        ShowModalMessage(
            owner, QMessageBox::Warning, QString::fromStdString(path),
            QStringLiteral("Create Directory failed:\n%1").arg(QString::fromStdString(path)));
      }
      continue;
    }
    if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
      // Folder names differ by letter case on this system: only an identical path is the same.
      if (path != document.rootFolder) {
        ServerSettings next = document.settings();
        next.rootFolder = path;
        document.ApplySettings(next);
      }
      return;
    }
    CRootNotFolderDlg dialog(owner);
    dialog.folderPath = path;
    if (RunModal(dialog) != QDialog::Accepted) return;
    const std::string full = FullFolderPath(dialog.folderPath);
    path = full.empty() ? dialog.folderPath : full;
  }
}

}  // namespace ui
