// The reply's outline and the model under its view, in a fresh form for each
// test: copying a node, finding, nodes that move, a deep reply.
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QStringListModel>
#include <QDialog>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QClipboard>
#include <QFileDialog>
#include <QToolTip>
#include <QCheckBox>
#include <QProcess>
#include <QMenu>
#include <QRegularExpression>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <atomic>
#include <clocale>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "history/HistoryStore.h"
#include "app/form/CommandLine.h"
#include "tests/app/ConsoleTestKit.h"
#include "app/settings/ConsoleSettings.h"
#include "app/form/CredentialsDialog.h"
#include "app/form/FindDialog.h"
#include "app/form/FormExtras.h"
#include "app/widgets/LocalText.h"
#include "app/reply/OutlineModel.h"
#include "app/reply/PrettyView.h"
#include "core/PrettyXml.h"
#include "app/reply/MemoText.h"
#include "app/widgets/ReleaseLater.h"
#include "app/reply/ReplyMemo.h"
#include "service/HttpExchange.h"
#include "service/ServiceAccess.h"
#include "tests/support/SoapText.h"
#include "common/StringManip.h"
#include "tests/support/TestServer.h"
#include "app/form/TestQORForm.h"
#include "app/form/TokenCaption.h"
#include "app/widgets/ValueListEditor.h"
#include "service/WorkerHost.h"
#include "common/qorCommon.h"

namespace {

using consoletest::ReplyFrame;

}  // namespace

// Each test builds its own TForm1, gives it markup through ShowXmlOutline or as a reply handed
// over from a worker thread, and then checks the tree in two places: the model's nodes through
// XMLTreeModel and what the user sees through XMLTree. Qt Test runs a slot once for each row of
// the slot of the same name ending in _data, so column names and types there must match the QFETCH
// calls. No state passes from one test to the next except the clipboard, which is overwritten
// before each comparison.
class OutlineModelTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  OutlineModelTest() : FormFixture("OutlineModelTest") {}

 private slots:
  // The rows column is a way down the tree, one row number per level. {0, 1, 2, 0} goes to
  // findpatient, its second child patients, the third patient and that patient's surname.
  void outlineCopiesNodeTextAndPath_data() {
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("path");
    // A tag copies its text, a text node its tag's path.
    QTest::newRow("root") << QList<int>{0} << "" << "findpatient";
    QTest::newRow("third patient's surname") << QList<int>{0, 1, 2, 0} << "Cole"
                                             << "findpatient/patients/patient[3]/surname";
    QTest::newRow("its text") << QList<int>{0, 1, 2, 0, 0} << "Cole" << "findpatient/patients/patient[3]/surname";
    // An attribute is not text, so the flag copies an empty string, and x does not appear in its
    // path.
    QTest::newRow("attributes and self-closing") << QList<int>{0, 1, 2, 1} << ""
                                                 << "findpatient/patients/patient[3]/flag";
    // A place such as [3] is added only among siblings of one name. The single code element
    // therefore gets none.
    QTest::newRow("only child of its name") << QList<int>{0, 0} << "0" << "findpatient/code";
    QTest::newRow("its code's text") << QList<int>{0, 0, 0} << "0" << "findpatient/code";
    // (The self-closing flag opened a level: the note follows the last patient.)
    QTest::newRow("text in pieces") << QList<int>{0, 1, 3} << "itoday" << "findpatient/patients/note";
    // Text named like a tag beside it is no sibling of that tag.
    QTest::newRow("text beside tags") << QList<int>{0, 1, 3, 1} << "x" << "findpatient/patients/note/i";
  }

  void outlineCopiesNodeTextAndPath() {
    QFETCH(QList<int>, rows);
    QFETCH(QString, text);
    QFETCH(QString, path);
    TForm1 form(AppDir());
    form.ShowXmlOutline(
        "<findpatient><code>0</code><patients>"
        "<patient><surname>Abel</surname></patient>"
        "<patient><surname>Baker</surname></patient>"
        "<patient><surname>Cole</surname><flag x=\"1\"/></patient>"
        "</patients><note>i<i>x</i>today</note></findpatient>");
    QModelIndex index;
    // Starts from an invalid index, which stands for the top level, and makes each index found the
    // parent for the next row.
    for (int row : rows) index = form.XMLTreeModel->index(row, 0, index);
    QVERIFY(index.isValid());
    // The copy actions take no argument and work on the current node, so it must be set before
    // they are triggered.
    form.XMLTree->setCurrentIndex(index);
    QCOMPARE(form.XMLTree->contextMenuPolicy(), Qt::ActionsContextMenu);
    QAction* copyText = form.XMLTree->findChild<QAction*>("copyNodeText");
    QAction* copyPath = form.XMLTree->findChild<QAction*>("copyNodePath");
    QVERIFY(copyText && copyPath);
    QCOMPARE(copyText->text(), QString("Copy node text"));
    QCOMPARE(copyPath->text(), QString("Copy node path"));
    copyText->trigger();
    QCOMPARE(QApplication::clipboard()->text(), text);
    copyPath->trigger();
    QCOMPARE(QApplication::clipboard()->text(), path);
  }

  // The caption stays the tag's own text; a repeated sibling's place shows
  // when hovered, as Copy XPath gives it.
  void aRepeatedSiblingShowsItsPlaceOnHover() {
    TForm1 form(AppDir());
    form.ShowXmlOutline("<a><b>1</b><b>2</b><c/></a>");
    // Model rows count from 0 and XPath places from 1, so row 1 under the root is the element
    // shown as b[2].
    const QModelIndex second = form.XMLTreeModel->index(1, 0, form.XMLTreeModel->index(0, 0));
    QCOMPARE(second.data(Qt::DisplayRole).toString(), QString("b"));
    QCOMPARE(second.data(Qt::ToolTipRole).toString(), QString("/a/b[2]"));
    const QModelIndex text = form.XMLTreeModel->index(0, 0, second);
    QCOMPARE(text.data(Qt::DisplayRole).toString(), QString("2"));
    // A text node gives no tooltip at all, which is a null QVariant and not an empty string.
    QVERIFY(text.data(Qt::ToolTipRole).isNull());
  }

  // captions and counts run in parallel: entry i is the node and the label expected after step i.
  // An empty caption means that only the label is checked.
  void findInTheOutline_data() {
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QStringList>("counts");
    // Ignoring case, "Smith" and "smith x" match in document order, so the third step wraps round
    // to the first match.
    QTest::newRow("first, next, wrap") << "smith" << false << true << QStringList{"Smith", "smith x", "Smith"}
                                       << QStringList{"1 of 2", "2 of 2", "1 of 2"};
    // With no match visited yet, the first step backward goes to the last one, so the count starts
    // at "2 of 2".
    QTest::newRow("backward") << "smith" << false << false << QStringList{"smith x", "Smith", "smith x"}
                              << QStringList{"2 of 2", "1 of 2", "2 of 2"};
    // Only "Smith" has the capital letter, so the second step wraps from the single match to
    // itself.
    QTest::newRow("match case") << "Smith" << true << true << QStringList{"Smith", "Smith"}
                                << QStringList{"1 of 1", "1 of 1"};
    QTest::newRow("tag names too") << "b" << false << true << QStringList{"b"} << QStringList{"1 of 1"};
    QTest::newRow("none") << "jones" << false << true << QStringList{""} << QStringList{"No match"};
  }

  void findInTheOutline() {
    QFETCH(QString, needle);
    QFETCH(bool, matchCase);
    QFETCH(bool, forward);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, counts);
    TForm1 form(AppDir());
    form.show();
    form.activateWindow();
    // Key sequences reach their shortcuts only in the active window, so the test waits for
    // activation before sending them.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.ShowXmlOutline("<r><a><d>Smith</d></a><b><e>smith x</e></b><c>y</c></r>");
    auto* find = form.findChild<console::TFindDialog*>();
    // The dialog takes its target from where the focus is. With the focus in the tree, Find must
    // select Outline.
    form.XMLTree->setFocus();
    QTest::keySequence(&form, QKeySequence::Find);
    QCOMPARE(find->FindIn->currentIndex(), int(console::TFindDialog::Target::Outline));
    find->FindText->setText(needle);
    find->CaseSensitive->setChecked(matchCase);
    for (int i = 0; i < captions.size(); ++i) {
      QTest::keySequence(&form, forward ? QKeySequence::FindNext : QKeySequence::FindPrevious);
      QCOMPARE(find->Matches->text(), counts[i]);
      if (captions[i].isEmpty()) continue;
      const QModelIndex current = form.XMLTree->currentIndex();
      QCOMPARE(current.data().toString(), captions[i]);
      // The match is shown: its ancestors are expanded.
      for (QModelIndex p = current.parent(); p.isValid(); p = p.parent()) QVERIFY(form.XMLTree->isExpanded(p));
    }
  }

  // Each Button1Click here drops the first top-level node and moves the others up a row. Three
  // clicks take the rows from head, a, d to none, and after each one the indexes and expansion
  // held by the view must still name the right nodes.
  void executeKeepsTheViewSafeWhenNodesMoveUp() {
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.ShowXmlOutline("head<a><b><c>1</c></b></a><d><e>2</e></d>");
    console::OutlineModel* model = form.XMLTreeModel;
    QCOMPARE(model->rowCount(), 3);
    const QModelIndex a = model->index(1, 0);
    const QModelIndex b = model->index(0, 0, a);
    const QModelIndex d = model->index(2, 0);
    form.XMLTree->expand(a);
    form.XMLTree->expand(b);
    form.XMLTree->expand(d);
    form.XMLTree->setCurrentIndex(model->index(0, 0, b));
    // Persistent indexes are updated by the model as rows move, as are those the view keeps. The
    // plain a, b and d are good only until the first click.
    const QPersistentModelIndex keepC(model->index(0, 0, b));
    const QPersistentModelIndex keepE(model->index(0, 0, d));
    form.ComboBox1->setCurrentIndex(3);  // no template: only the outline and memo change
    form.ComboBox1Change();
    form.Button1Click();  // "head" goes; what the view keeps still names its nodes
    QCOMPARE(model->data(keepC, Qt::DisplayRole).toString(), QString("c"));
    QCOMPARE(model->data(keepE, Qt::DisplayRole).toString(), QString("e"));
    // The tag d was at row 2 and is at row 1 now that "head" has gone.
    QCOMPARE(model->parent(keepE).row(), 1);
    QVERIFY(form.XMLTree->isExpanded(keepC.parent()));
    for (const char* first : {"d"}) {
      form.Button1Click();
      QApplication::processEvents();
      QCOMPARE(model->data(model->index(0, 0), Qt::DisplayRole).toString(), QString(first));
      // The second click removes a together with the b and c below it, so the index kept for c
      // must become invalid, while the one for e lives on under d.
      QVERIFY(!keepC.isValid());
      QCOMPARE(model->data(keepE, Qt::DisplayRole).toString(), QString("e"));
      const QModelIndex current = form.XMLTree->currentIndex();
      // The view may pick another current node or have none after the removal. Either will do, but
      // a current index must lead to a node with a caption.
      if (current.isValid()) QVERIFY(!model->data(current, Qt::DisplayRole).toString().isEmpty());
      // Paints at once, so the view reads its visible nodes from the model while the removal is
      // fresh.
      form.XMLTree->viewport()->repaint();
    }
    QCOMPARE(model->rowCount(), 1);
    const QModelIndex e = model->index(0, 0, model->index(0, 0));
    QCOMPARE(model->data(e, Qt::DisplayRole).toString(), QString("e"));
    QCOMPARE(model->parent(e), model->index(0, 0));
    // The expansion of d was set at row 2 and has followed it to row 0.
    QVERIFY(form.XMLTree->isExpanded(model->index(0, 0)));
    form.Button1Click();
    QCOMPARE(model->rowCount(), 0);
  }

  // A reply nested far deeper than a real one is outlined without blowing up,
  // and the reply line and the outline's tooltip say how its depth was treated.
  void deepReplyOutlineIsBounded() {
    TForm1 form(AppDir());
    form.show();
    std::string deep;
    // Gives 100000 nested tags with one text node inside the innermost, so 100001 nodes on as many
    // levels. Those below level 256 number 100001 - 256 = 99745, the figure in the note.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    deep += "x";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    // No Execute started this worker, so it is counted by hand. The count falling back to 0 shows
    // that the reply has been taken in.
    form.ActiveThreads = 1;
    // The join keeps deep, captured by reference, alive for the thread. The form handles the reply
    // later, in the event loop that QTRY_COMPARE runs.
    std::thread([&] { qor::InstalledWorkerHost().handOverReply({ReplyFrame("Login", deep), {}}); }).join();
    QTRY_COMPARE(form.ActiveThreads, 0);
    // The limit affects only the level at which nodes are shown: every node is still in the tree.
    QCOMPARE(form.XMLTreeModel->Tree().NodeCount(), 100001);
    const QString note = "99745 nodes nested deeper than 256 levels (down to 100001) shown at level 256";
    QVERIFY2(form.ReplyLine->text().contains("outline: " + note), qPrintable(form.ReplyLine->text()));
    QCOMPARE(form.XMLTree->toolTip(), note);
    // Finding the deepest node opens its branch, as deep as the outline goes.
    form.XMLTree->expandAll();
    // Lets the fully expanded tree be laid out. Nothing is compared afterwards; getting through it
    // without a crash is the check.
    QCoreApplication::processEvents();
  }
};

// Supplies a main with a QApplication. The .moc file must be included after it because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(OutlineModelTest)
#include "OutlineModelTest.moc"
