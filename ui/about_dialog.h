#pragma once

// The about box (dialog 100): the program's name, its version and build, what it is for,
// and a notice line.

#include <QDialog>
#include <string>

namespace ui {

class CAboutDialog final : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDialog(QWidget* parent = nullptr);

  // Control 1007's text: 'Version 2.5 (Build 440)'.
  std::string buildText;

  // At least its laid-out size (224 x 86 dialog units), larger when the contents need it.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  // The text goes into control 1007 whenever the box opens, modal or not.
  void showEvent(QShowEvent* event) override;

 private:
  QSize least_;
};

}  // namespace ui
