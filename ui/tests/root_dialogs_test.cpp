// The start-up check of the root folder: which dialogs come, in which order, and what the
// document's root folder is at the end.

#include "ui/root_dialogs.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include "ui/tests/ui_test_support.h"

class RootDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void dialogsUntilAFolderOrCancel_data() {
    QTest::addColumn<QString>("configured");          // "@" is the test's folder, current meanwhile
    QTest::addColumn<QList<QStringList>>("answers");  // {typed or "=", "ok" or "cancel"}
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QString>("root");     // the document's root at the end
    QTest::addColumn<QString>("created");  // a folder that must exist at the end, or ""

    using Steps = QList<QStringList>;
    QTest::newRow("an existing folder: no dialog")
        << "@/root" << Steps{} << QStringList{} << "@/root"
        << "";
    QTest::newRow("missing, OK: created")
        << "@/new" << Steps{{"=", "ok"}} << QStringList{"109"} << "@/new"
        << "@/new";
    QTest::newRow("missing, Cancel: kept as it is")
        << "@/new" << Steps{{"=", "cancel"}} << QStringList{"109"} << "@/new"
        << "";
    QTest::newRow("missing parent: the failure, then again")
        << "@/no/such" << Steps{{"=", "ok"}, {"", "ok"}, {"=", "cancel"}}
        << QStringList{"109", "@/no/such: Create Directory failed:\n@/no/such", "109"}
        << "@/no/such"
        << "";
    QTest::newRow("a file typed: not a folder, then a folder")
        << "@/new" << Steps{{"@/registry.reg", "ok"}, {"@/root", "ok"}} << QStringList{"109", "130"}
        << "@/root"
        << "";
    QTest::newRow("not a folder, Cancel")
        << "@/registry.reg" << Steps{{"=", "cancel"}} << QStringList{"130"} << "@/registry.reg"
        << "";
    QTest::newRow("relative: created here, stored in full")
        << "@/new" << Steps{{"rel", "ok"}} << QStringList{"109"} << "@/rel"
        << "@/rel";
    QTest::newRow("trailing slash dropped")
        << "@/new" << Steps{{"@/root/", "ok"}} << QStringList{"109"} << "@/root"
        << "";
  }
  void dialogsUntilAFolderOrCancel() {
    QFETCH(QString, configured);
    QFETCH(QList<QStringList>, answers);
    QFETCH(QStringList, seen);
    QFETCH(QString, root);
    QFETCH(QString, created);
    uitest::Engine engine;
    const QString base = engine.dir.path();
    auto here = [&base](QString text) { return text.replace('@', base); };
    engine.document->rootFolder = here(configured).toStdString();
    const QString previous = QDir::currentPath();
    QDir::setCurrent(base);

    uitest::ModalAnswerer answerer;
    for (const QStringList& answer : answers) {
      if (answer[0] == "=")
        answerer.Then(answer[1] == "ok" ? uitest::Accept() : uitest::Reject());
      else if (answer[0].isEmpty())
        answerer.Then(uitest::Accept());  // a message box
      else
        answerer.Then(uitest::TypeAndAccept("1001", here(answer[0])));
    }
    ui::CheckRootFolder(*engine.document, nullptr);
    QDir::setCurrent(previous);

    QVERIFY(answerer.done());
    QStringList shown;
    for (const QString& each : answerer.seen) shown << each;
    for (QString& each : seen) each = here(each);
    QCOMPARE(shown, seen);
    QCOMPARE(QString::fromStdString(engine.document->rootFolder), here(root));
    if (!created.isEmpty()) QVERIFY(QFileInfo(here(created)).isDir());
  }

  void dialogsShowThePath() {
    uitest::Engine engine;
    engine.document->rootFolder = engine.root + "/missing";
    QString shown;
    QString title;
    uitest::ModalAnswerer answerer;
    answerer.Then([&](QWidget* modal) {
      shown = modal->findChild<QLineEdit*>(QStringLiteral("1001"))->text();
      title = modal->windowTitle();
      qobject_cast<QDialog*>(modal)->reject();
    });
    ui::CheckRootFolder(*engine.document, nullptr);
    QCOMPARE(shown.toStdString(), engine.root + "/missing");
    QCOMPARE(title, QStringLiteral("HTTP Root Folder"));
  }
};

QTEST_MAIN(RootDialogsTest)
#include "root_dialogs_test.moc"
