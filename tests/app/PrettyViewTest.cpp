// The pretty view of the reply, in a fresh form for each test: turning it on
// and off, its lines, scrolling, selecting, copying and colours.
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

#include "HistoryStore.h"
#include "CommandLine.h"
#include "ConsoleTestKit.h"
#include "ConsoleSettings.h"
#include "CredentialsDialog.h"
#include "FindDialog.h"
#include "FormExtras.h"
#include "LocalText.h"
#include "OutlineModel.h"
#include "PrettyView.h"
#include "PrettyXml.h"
#include "MemoText.h"
#include "ReleaseLater.h"
#include "ReplyMemo.h"
#include "HttpExchange.h"
#include "ServiceAccess.h"
#include "SoapText.h"
#include "StringManip.h"
#include "TestServer.h"
#include "TestQORForm.h"
#include "TokenCaption.h"
#include "ValueListEditor.h"
#include "WorkerHost.h"
#include "qorCommon.h"

namespace {

using consoletest::HasColour;
using consoletest::MenuEntry;
using consoletest::ReplyFrame;
using consoletest::ShowActive;
using consoletest::SoapAnswer;

}  // namespace

class PrettyViewTest final : public consoletest::FormFixture {
  Q_OBJECT

 public:
  PrettyViewTest() : FormFixture("PrettyViewTest") {}

  // A reply of `rows` short elements after a text of `wide` characters.
  static QByteArray ManyRows(int rows, int wide) {
    std::string reply = "<r>" + std::string(static_cast<std::size_t>(wide), 'x') + "<p/>";
    for (int i = 0; i < rows; ++i) reply += "<i>" + std::to_string(i) + "</i>";
    return QByteArray::fromStdString(reply + "</r>");
  }

  // Shows `form` with `reply` in the memo and its pretty view on and built.
  static console::PrettyView* PrettyOn(TForm1& form, const std::string& reply) {
    if (!ShowActive(form, 0)) return nullptr;
    form.Responsexml->SetText(reply);
    auto* view = form.findChild<console::PrettyView*>("PrettyView");
    if (!view) return nullptr;
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    if (!QTest::qWaitFor([view] { return view->Ready(); }, 10000)) return nullptr;
    view->setFocus();
    return view;
  }

  // The formatter's lines for `reply`, as the view should show them.
  static QStringList PrettyLines(const std::string& reply) {
    const console::PrettyText pretty = console::FormatXml(reply);
    return console::FromLocal8(pretty.text).split(QRegularExpression("\r\n|\r|\n"));
  }

  // The text from one line and column to another; column -1 is the line's end.
  static QString Between(const QStringList& lines, int fromLine, int fromColumn, int toLine, int toColumn) {
    auto offset = [&](int line, int column) {
      qsizetype at = 0;
      for (int i = 0; i < line; ++i) at += lines[i].size() + 1;
      return at + (column < 0 ? lines[line].size() : column);
    };
    const qsizetype from = offset(fromLine, fromColumn);
    return lines.join('\n').mid(from, offset(toLine, toColumn) - from);
  }

  // The middle of a character cell of the view, from its font's metrics.
  static QPoint CellPoint(const console::PrettyView& view, int line, int column) {
    const QFontMetricsF metrics(view.font());
    const qreal width = metrics.horizontalAdvance(QLatin1Char('M'));
    const int height = static_cast<int>(std::ceil(metrics.lineSpacing()));
    return QPoint(static_cast<int>(2 + (column + 0.25) * width), 2 + (line - int(view.FirstVisibleLine())) * height + height / 2);
  }

 private slots:
  // Ctrl+P shows the indented view over the memo and back; the memo keeps the
  // exact text; input that is not XML comes as received, under a note.
  void prettyViewToggle_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("wellFormed");
    QTest::newRow("xml") << QByteArray("<login><code>0</code><token>ab</token></login>") << true;
    QTest::newRow("not xml") << QByteArray("Server error <b") << false;
  }

  void prettyViewToggle() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, wellFormed);
    TForm1 form(AppDir());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Responsexml->SetText(reply.toStdString());
    auto* view = form.findChild<console::PrettyView*>("PrettyView");
    QVERIFY(view && !view->isVisible());
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    QVERIFY(view->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(view->Ready(), 10000);
    const console::PrettyText pretty = console::FormatXml(reply.toStdString());
    if (wellFormed) {
      QCOMPARE(view->Text(), QString::fromStdString(pretty.text));
    } else {
      QCOMPARE(view->Text(), QString::fromStdString(pretty.note + "\n" + reply.toStdString()));
    }
    QCOMPARE(view->geometry().size(), form.Responsexml->size());
    QCOMPARE(form.Responsexml->Text(), reply.toStdString());
    QCOMPARE(form.Button2->geometry(), QRect(544, 312, 75, 25));
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    QVERIFY(!view->isVisible());
    QVERIFY(form.Responsexml->isVisible());
  }

  // The lines the view shows are the formatter's, whatever the characters.
  void prettyViewShowsTheFormattersLines_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("nested") << QByteArray("<r><a x=\"1\">one</a><b><c>two</c></b></r>");
    QTest::newRow("declaration, comment, cdata")
        << QByteArray("<?xml version=\"1.0\"?><r><!-- c --><![CDATA[<x>]]><e a='2'/></r>");
    QTest::newRow("multi-line text") << QByteArray("<r><t>one\r\ntwo\nthree</t><u/></r>");
    QTest::newRow("non-ascii") << QByteArray("<r><n>Gr\xc3\xbc\xc3\x9f" "e</n><c>\xe6\x97\xa5\xe6\x9c\xac</c></r>");
    QTest::newRow("many lines, one long") << ManyRows(500, 2000);
  }

  void prettyViewShowsTheFormattersLines() {
    QFETCH(QByteArray, reply);
    TForm1 form(AppDir());
    console::PrettyView* view = PrettyOn(form, reply.toStdString());
    QVERIFY(view);
    const QStringList lines = PrettyLines(reply.toStdString());
    QCOMPARE(view->Text(), console::FromLocal8(console::FormatXml(reply.toStdString()).text));
    QCOMPARE(view->LineCount(), lines.size());
    QVERIFY(view->VisibleLineCount() > 5);
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), view->VisibleLineCount()); ++i)
      QCOMPARE(view->LineText(view->FirstVisibleLine() + i), lines[i]);
    // The end is in reach from the keyboard, and its lines are the last ones.
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view->CursorPosition(), view->Text().size());
    const qsizetype last = view->FirstVisibleLine() + view->VisibleLineCount() - 1;
    QVERIFY(last >= lines.size() - 1);
    QCOMPARE(view->LineText(lines.size() - 1), lines.back());
    QCOMPARE(form.Responsexml->Text(), reply.toStdString());
  }

  // A line wider than the view gets a horizontal bar above the Test XML
  // button, and the cursor at its end scrolls it into sight.
  void prettyViewScrollsSideways() {
    TForm1 form(AppDir());
    console::PrettyView* view = PrettyOn(form, ManyRows(3, 400).toStdString());
    QVERIFY(view);
    QScrollBar* bar = nullptr;
    for (QScrollBar* b : view->findChildren<QScrollBar*>())
      if (b->orientation() == Qt::Horizontal && b->isVisible()) bar = b;
    QVERIFY(bar);
    const QRect onPanel(bar->mapTo(form.Panel2, QPoint(0, 0)), bar->size());
    QVERIFY(onPanel.bottom() < form.Button2->geometry().top());
    QCOMPARE(bar->value(), 0);
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_End);
    QCOMPARE(view->LineText(1).size(), 402);
    QCOMPARE(bar->value(), bar->maximum());
    QTest::keyClick(view, Qt::Key_Home);
    QCOMPARE(bar->value(), 0);
  }

  // Every way in turns the view on and every way out turns it off: the
  // shortcut, the action, and the entry in the memo's and the view's menus.
  void prettyViewToggles_data() {
    QTest::addColumn<QString>("on");
    QTest::addColumn<QString>("off");
    QTest::newRow("shortcut") << "shortcut" << "shortcut";
    QTest::newRow("action") << "action" << "action";
    QTest::newRow("menus") << "memo menu" << "view menu";
  }

  void prettyViewToggles() {
    QFETCH(QString, on);
    QFETCH(QString, off);
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 0));
    form.Responsexml->SetText("<a><b>1</b></a>");
    auto* view = form.findChild<console::PrettyView*>("PrettyView");
    auto* action = form.findChild<QAction*>("prettyView");
    QVERIFY(view && action);
    QCOMPARE(view->ToggleAction(), action);
    auto use = [&](const QString& way, QWidget* menuOwner) {
      if (way == "shortcut") {
        QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
      } else if (way == "action") {
        action->trigger();
      } else {
        QAction* entry = MenuEntry(menuOwner, "Pretty view");
        QCOMPARE(entry, action);
        QVERIFY(entry->isCheckable());
        QCOMPARE(entry->shortcut().toString(), QString("Ctrl+P"));
        entry->trigger();
      }
    };
    use(on, form.Responsexml);
    QVERIFY(view->isVisible());
    QVERIFY(action->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(view->Ready(), 10000);
    QCOMPARE(view->LineText(1), QString("  <b>1</b>"));
    QCOMPARE(view->geometry(), QRect(form.Responsexml->mapTo(form.Panel2, QPoint(0, 0)), form.Responsexml->size()));
    QCOMPARE(form.focusWidget(), view);
    use(off, view);
    QVERIFY(!view->isVisible());
    QVERIFY(!action->isChecked());
    QVERIFY(form.Responsexml->isVisible());
    QCOMPARE(form.focusWidget(), form.Responsexml);
    QCOMPARE(form.Responsexml->Text(), std::string("<a><b>1</b></a>"));
  }

  // A selection copies exactly the text it covers, line breaks included.
  void prettyViewCopiesTheSelection_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("fromLine");
    QTest::addColumn<int>("fromColumn");
    QTest::addColumn<int>("toLine");
    QTest::addColumn<int>("toColumn");
    const int shift = Qt::ShiftModifier;
    QTest::newRow("two whole lines") << QList<int>{Qt::Key_Down, shift | Qt::Key_Down, shift | Qt::Key_Down} << 1 << 0
                                     << 3 << 0;
    QTest::newRow("to the end of a line") << QList<int>{Qt::Key_Down, Qt::Key_Down, shift | Qt::Key_End} << 2 << 0 << 2
                                          << -1;
    QTest::newRow("over a line break") << QList<int>{Qt::Key_End, shift | Qt::Key_Right, shift | Qt::Key_Right,
                                                     shift | Qt::Key_Right}
                                       << 0 << -1 << 1 << 2;
    QTest::newRow("backwards") << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, shift | Qt::Key_Up,
                                             shift | Qt::Key_Left}
                               << 1 << 0 << 2 << 1;
    QTest::newRow("page down") << QList<int>{shift | Qt::Key_PageDown} << 0 << 0 << 6 << 0;
    QTest::newRow("all") << QList<int>{int(Qt::ControlModifier) | Qt::Key_A} << 0 << 0 << 6 << -1;
  }

  void prettyViewCopiesTheSelection() {
    QFETCH(QList<int>, keys);
    QFETCH(int, fromLine);
    QFETCH(int, fromColumn);
    QFETCH(int, toLine);
    QFETCH(int, toColumn);
    const std::string reply = "<r><a x=\"1\">one</a><b><c>two</c></b><!-- note --></r>";
    TForm1 form(AppDir());
    console::PrettyView* view = PrettyOn(form, reply);
    QVERIFY(view);
    const QStringList lines = PrettyLines(reply);
    QCOMPARE(lines.size(), 7);
    for (int key : keys)
      QTest::keyClick(view, Qt::Key(key & ~Qt::KeyboardModifierMask),
                      Qt::KeyboardModifiers(key & Qt::KeyboardModifierMask));
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(),
             Between(lines, fromLine, fromColumn, toLine, toColumn));
  }

  // Dragging the mouse selects from where it was pressed to where it is let go.
  void prettyViewSelectsByDragging() {
    const std::string reply = "<r><a x=\"1\">one</a><b><c>two</c></b><!-- note --></r>";
    TForm1 form(AppDir());
    console::PrettyView* view = PrettyOn(form, reply);
    QVERIFY(view);
    const QStringList lines = PrettyLines(reply);
    QWidget* port = view->viewport();
    QTest::mousePress(port, Qt::LeftButton, {}, CellPoint(*view, 1, 2));
    QMouseEvent move(QEvent::MouseMove, CellPoint(*view, 3, 4), port->mapToGlobal(CellPoint(*view, 3, 4)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(port, &move);
    QTest::mouseRelease(port, Qt::LeftButton, {}, CellPoint(*view, 3, 4));
    QCOMPARE(view->SelectedText(), Between(lines, 1, 2, 3, 4));
    // The view's own menu copies it too.
    QApplication::clipboard()->clear();
    QVERIFY(MenuEntry(view, "Copy", true));
    QCOMPARE(QApplication::clipboard()->text(), Between(lines, 1, 2, 3, 4));
  }

  // Markup is painted in its colours; a reply that is not well-formed is
  // shown exactly as received under the note, uncoloured.
  void prettyViewColours_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("wellFormed");
    QTest::newRow("xml") << QByteArray("<login><code>0</code><token>ab</token></login>") << true;
    QTest::newRow("not xml") << QByteArray("<login>\r\n<code>0</code> <token") << false;
  }

  void prettyViewColours() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, wellFormed);
    TForm1 form(AppDir());
    console::PrettyView* view = PrettyOn(form, reply.toStdString());
    QVERIFY(view);
    QCOMPARE(view->WellFormed(), wellFormed);
    const console::PrettyText pretty = console::FormatXml(reply.toStdString());
    if (!wellFormed) {
      QCOMPARE(view->LineText(0), QString::fromStdString(pretty.note));
      QCOMPARE(view->LineText(1), QString("<login>"));
      QCOMPARE(view->LineText(2), QString("<code>0</code> <token"));
      QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
      QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(pretty.note + "\n" + reply.toStdString()));
    }
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);  // nothing selected
    const QImage shot = view->viewport()->grab().toImage();
    QCOMPARE(HasColour(shot, console::PrettyView::ColourOf(console::PrettyKind::Tag)), wellFormed);
    QVERIFY(HasColour(shot, QColor(Qt::black)));
  }

  // Execute turns the view off; a reply reaching the memo while it is on
  // is indented in its place.
  void prettyViewFollowsNewReplies() {
    qortest::TestServer server;
    server.Respond("/svc", SoapAnswer("Login", "<login><code>0</code><token>T2</token></login>"));
    TForm1 form(AppDir());
    form.URL->setText(QString::fromStdString(server.Url("/svc")));
    console::PrettyView* view = PrettyOn(form, "<first><x>1</x></first>");
    QVERIFY(view);
    form.ReplyReceived(ReplyFrame("Login", "<second><y>2</y></second>"));
    QTRY_COMPARE_WITH_TIMEOUT(view->LineText(0), QString("<second>"), 10000);
    QVERIFY(view->isVisible());
    QCOMPARE(view->LineText(1), QString("  <y>2</y>"));
    form.Button1->click();
    QVERIFY(!view->isVisible());
    QTRY_COMPARE(form.ActiveThreads, 0);
    QVERIFY(!view->isVisible());
    QCOMPARE(form.Responsexml->Text(), std::string("<login><code>0</code><token>T2</token></login>"));
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(view->Ready(), 10000);
    QCOMPARE(view->LineText(2), QString("  <token>T2</token>"));
  }
};

QTEST_MAIN(PrettyViewTest)
#include "PrettyViewTest.moc"
