// The console's file dialogs look at names only. Qt's own dialog opens a
// file to read its first bytes for its icon, and opening and closing a
// history's -shm drops every POSIX lock this process holds on it: another
// program closing the history then removes its -wal and -shm under this
// process's feet, and what it writes next is lost.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <string>

#include "app/widgets/FileDialogs.h"
#include "history/HistoryStore.h"
#include "service/ExchangeRecord.h"
#include "tests/app/ConsoleTestKit.h"
#include "tests/support/ProcessRunner.h"

namespace fs = std::filesystem;

class FileDialogTest final : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { consoletest::StartConsoleTests("FileDialogTest"); }

  void aDialogOverTheHistoryLeavesItsLocksAlone() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath("history.sqlite").toStdString();
    history::HistoryStore store(path);
    qor::ExchangeRecord record;
    record.function = "InterfaceStatus";
    record.started = std::chrono::system_clock::now();
    store.Add(record, "<interfacestatus><code>0</code></interfacestatus>");
    QVERIFY(fs::exists(path + "-shm") && fs::exists(path + "-wal"));
    // The dialog shows the history's folder (its icons looked up) a while.
    QTimer::singleShot(1500, [] {
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
    });
    QCOMPARE(console::AskOpenFileName(nullptr, "Open scenario", dir.path(), "All files (*)"), QString());
    // Another program opens and closes the history: this process's
    // connection still holds it, so its -wal and -shm stay.
    const auto other = qortest::RunProgram("/usr/bin/sqlite3", {path, "SELECT count(*) FROM exchanges;"});
    QCOMPARE(other.exitStatus, 0);
    QCOMPARE(QString::fromStdString(other.out).trimmed(), QString("1"));
    QVERIFY(fs::exists(path + "-shm"));
    QVERIFY(fs::exists(path + "-wal"));
    // And what this process writes next is there for the other.
    store.Add(record, "<interfacestatus><code>0</code></interfacestatus>");
    const auto again = qortest::RunProgram("/usr/bin/sqlite3", {path, "SELECT count(*) FROM exchanges;"});
    QCOMPARE(QString::fromStdString(again.out).trimmed(), QString("2"));
  }
};

QTEST_MAIN(FileDialogTest)
#include "FileDialogTest.moc"
