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
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <atomic>
#include <clocale>
#include <chrono>
#include <functional>
#include <memory>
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
    const core::PrettyText pretty = core::FormatXml(reply);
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

  // Holds every build's worker after it has handed over its first screen,
  // until Release() or the end of the test.
  class FirstScreenHold final {
   public:
    FirstScreenHold() {
      console::PrettyView::AfterFirstScreen() = [released = released_, held = held_] {
        ++*held;
        for (int i = 0; i < 30000 && !*released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
    }
    ~FirstScreenHold() {
      console::PrettyView::AfterFirstScreen() = nullptr;
      Release();
    }
    void Release() { *released_ = true; }
    int Held() const { return *held_; }

   private:
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  };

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
    const core::PrettyText pretty = core::FormatXml(reply.toStdString());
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
    QCOMPARE(view->Text(), console::FromLocal8(core::FormatXml(reply.toStdString()).text));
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
    const core::PrettyText pretty = core::FormatXml(reply.toStdString());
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
    QCOMPARE(HasColour(shot, console::PrettyView::ColourOf(core::PrettyKind::Tag)), wellFormed);
    QVERIFY(HasColour(shot, QColor(Qt::black)));
  }

  // A large reply shows its first lines, coloured, while the rest is still
  // being indented; once done the view is the whole, or for a reply that
  // turns out not to be well-formed, the note and the reply as received.
  void prettyViewShowsFirstLinesEarly_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("wellFormed");
    const QByteArray rows = ManyRows(40000, 10);
    QTest::newRow("well-formed") << rows << true;
    QTest::newRow("not closed at the end") << rows.left(rows.size() - 4) << false;
  }

  void prettyViewShowsFirstLinesEarly() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, wellFormed);
    const std::string text = reply.toStdString();
    FirstScreenHold hold;
    TForm1 form(AppDir());
    QVERIFY(ShowActive(form, 0));
    form.Responsexml->SetText(text);
    auto* view = form.findChild<console::PrettyView*>("PrettyView");
    QVERIFY(view);
    QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(view->LineCount() > 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(hold.Held(), 1, 10000);  // handed over, then held
    QVERIFY(!view->Ready());
    QVERIFY(view->Building());
    // The first screen as the whole will have it (a reply found faulty only
    // later is indented up to there).
    std::string head = text.substr(0, 4000);
    head = head.substr(0, head.rfind("<i>")) + "</r>";
    const QStringList lines = PrettyLines(head);
    QVERIFY(view->LineCount() > view->VisibleLineCount());
    QVERIFY(view->LineCount() < 40000);
    for (int i = 0; i < view->VisibleLineCount(); ++i) QCOMPARE(view->LineText(i), lines[i]);
    QVERIFY(HasColour(view->viewport()->grab().toImage(), console::PrettyView::ColourOf(core::PrettyKind::Tag)));
    hold.Release();
    QTRY_VERIFY_WITH_TIMEOUT(view->Ready(), 20000);
    QCOMPARE(view->WellFormed(), wellFormed);
    const core::PrettyText pretty = core::FormatXml(text);
    if (wellFormed) {
      QCOMPARE(view->LineCount(), 40000 + 4);
      QCOMPARE(view->Text(), QString::fromStdString(pretty.text));
    } else {
      QCOMPARE(view->LineText(0), QString::fromStdString(pretty.note));
      QCOMPARE(view->LineCount(), 2);
      QCOMPARE(view->Text(), QString::fromStdString(pretty.note + "\n" + text));
      QVERIFY(!HasColour(view->viewport()->grab().toImage(),
                         console::PrettyView::ColourOf(core::PrettyKind::Tag)));
    }
  }

  // Turning the view off, a new reply, or the window closing while the
  // indenting is under way leaves no trace of that build.
  void prettyViewDropsABuildUnderWay_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("turned off") << "off";
    QTest::newRow("new reply") << "reply";
    QTest::newRow("window closed") << "closed";
  }

  void prettyViewDropsABuildUnderWay() {
    QFETCH(QString, what);
    FirstScreenHold hold;
    auto form = std::make_unique<TForm1>(AppDir());
    QVERIFY(ShowActive(*form, 0));
    form->Responsexml->SetText(ManyRows(40000, 10).toStdString());
    QPointer<console::PrettyView> view = form->findChild<console::PrettyView*>("PrettyView");
    QVERIFY(view);
    QTest::keyClick(form.get(), Qt::Key_P, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(view->LineCount() > 0, 10000);
    if (what == "off") {
      QTest::keyClick(form.get(), Qt::Key_P, Qt::ControlModifier);
      QVERIFY(!view->isVisible());
      QCOMPARE(view->LineCount(), 0);
    } else if (what == "reply") {
      form->Responsexml->SetText("<second><y>2</y></second>");
      QTRY_VERIFY_WITH_TIMEOUT(view->Ready(), 10000);
      QCOMPARE(view->LineText(0), QString("<second>"));
    } else {
      form.reset();
      QVERIFY(!view);
    }
    hold.Release();
    // The held worker ends; whatever it hands over is dropped.
    QTest::qWait(300);
    if (what == "off") {
      QVERIFY(!view->Ready());
      QCOMPARE(view->LineCount(), 0);
      QVERIFY(!view->isVisible());
    } else if (what == "reply") {
      QCOMPARE(view->Text(), QString("<second>\n  <y>2</y>\n</second>"));
    }
  }

  // Characters of several bytes, and of two UTF-16 units, copy and are found
  // exactly as they are shown.
  void prettyViewCopiesCharactersOfManyBytes() {
    const std::string reply =
        "<r><n a=\"\xc3\xa9t\xc3\xa9\">Gr\xc3\xbc\xc3\x9f" "e</n><c>\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e</c>"
        "<e>\xf0\x9f\x98\x80 ok \xf0\x9f\x98\x80</e><!-- \xe2\x82\xac --><m>a\xc3\xa9\nb\xc3\xa9</m></r>";
    TForm1 form(AppDir());
    console::PrettyView* view = PrettyOn(form, reply);
    QVERIFY(view);
    const QString whole = console::FromLocal8(core::FormatXml(reply).text);
    const QStringList lines = PrettyLines(reply);
    QCOMPARE(view->Text(), whole);
    QCOMPARE(view->LineCount(), lines.size());
    for (int i = 0; i < lines.size(); ++i) QCOMPARE(view->LineText(i), lines[i]);
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), whole);
    // From the second line's third character to the fourth line's fifth.
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Right);
    for (int i = 0; i < 2; ++i) QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), Between(lines, 1, 2, 3, 4));
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view->CursorPosition(), whole.size());
    for (const QString& needle : {QString::fromUtf8("\xc3\xa9"), QString::fromUtf8("\xf0\x9f\x98\x80"), QString("</")}) {
      std::vector<int> expected;
      for (qsizetype at = whole.indexOf(needle); at >= 0; at = whole.indexOf(needle, at + 1))
        expected.push_back(static_cast<int>(at));
      QCOMPARE(view->FindAll(needle, Qt::CaseSensitive), expected);
    }
  }

  // Past tens of thousands of lines the index is kept in groups; offsets and
  // lines agree across them, with characters that are not their bytes too.
  void prettyContentIndexesManyLines() {
    std::string reply = "<r>";
    for (int i = 0; i < 200000; ++i) reply += i % 3 ? "<i>" + std::to_string(i) + "</i>" : "<i>\xc3\xa9</i>";
    reply += "</r>";
    const console::PrettyView::Content content = console::PrettyView::Prepare(reply);
    const QString whole = console::FromLocal8(core::FormatXml(reply).text);
    const QStringList lines = whole.split('\n');
    QCOMPARE(content.LineCount(), lines.size());
    QCOMPARE(content.Size(), whole.size());
    qsizetype start = 0;
    for (qsizetype line = 0; line < lines.size(); ++line) {
      if (line % 997 == 0 || (line > 65530 && line < 65540) || (line > 131067 && line < 131077)) {
        QCOMPARE(content.LineStart(line), start);
        QCOMPARE(content.LineEnd(line), start + lines[line].size());
        QCOMPARE(content.LineOf(start), line);
        QCOMPARE(content.LineOf(start + lines[line].size()), line);
        QCOMPARE(content.LineText(line), lines[line]);
      }
      start += lines[line].size() + 1;
    }
    QCOMPARE(content.Mid(content.LineStart(65535), 30), whole.mid(content.LineStart(65535), 30));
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
