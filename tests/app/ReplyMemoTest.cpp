// The reply memo on its own, a fresh memo for each test: exact text, wrapping,
// editing, and the index it keeps as it is edited.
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



}  // namespace

// Drives a TReplyMemo with simulated keys, mouse clicks and direct calls, then compares its text,
// cursor and row count with a reference: a fixed string, a QString given the same edits, or a
// second memo loaded afresh. A slot whose name ends in _data fills a table, and Qt Test runs the
// slot of the same name once per row, with QFETCH reading the columns by name and type. The memos
// are locals, so no test depends on another; tests that paste copy first, because the clipboard
// outlives them. Text goes in and out as UTF-8 bytes, while positions and lengths count QString
// characters. The last test covers how values held by the memo's helpers are freed.
class ReplyMemoTest final : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once before the other slots; if it fails, none of the tests run.
  void initTestCase() {
    consoletest::StartConsoleTests("ReplyMemoTest");
  }

  void memoKeepsTheTextExactlyAndWraps() {
    console::TReplyMemo memo;
    memo.resize(300, 200);
    memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    // Mixes CR LF, an empty line, a two-byte UTF-8 letter, a lone LF and a lone CR, so any
    // normalising of line ends or encoding would show in the comparison.
    const std::string text = "line one\r\n\r\nZ\xC3\xBCrich\n" + std::string(1000, 'x') + "\rend";
    memo.SetText(text);
    QCOMPARE(memo.Text(), text);
    // Five paragraphs; the long one wraps at the column count.
    const int cols = memo.Columns();
    QVERIFY(cols > 5);
    // Four short paragraphs take one row each, and the 1000 x's take 1000 / cols rounded up. With
    // 40 columns that is (1000 + 39) / 40 = 25, so 29 rows in all.
    QCOMPARE(memo.VisualRowCount(), std::int64_t(4 + (1000 + cols - 1) / cols));
    memo.resize(600, 200);
    // Polls while events are processed, since the new column count need not be there as soon as
    // resize returns.
    QTRY_VERIFY(memo.Columns() > cols);
    // Wrapping belongs to the row index alone: a new width must put no break into the text.
    QCOMPARE(memo.Text(), text);
  }

  // One running scenario: each step starts from the text and cursor the step before left, so a key
  // added or moved changes every later expectation.
  void memoEditing() {
    console::TReplyMemo memo;
    memo.resize(300, 200);
    memo.show();
    memo.activateWindow();
    // setFocus gives real keyboard focus only in an active window, so activation has to be waited
    // for first.
    QVERIFY(QTest::qWaitForWindowActive(&memo));
    memo.setFocus();
    QTest::keyClicks(&memo, "ab");
    QTest::keyClick(&memo, Qt::Key_Return);
    QTest::keyClicks(&memo, "cd");
    QCOMPARE(memo.Text(), std::string("ab\r\ncd"));
    // Two steps left from the end of "ab\r\ncd" put the cursor at 4, just behind the CR LF and
    // before the c.
    QTest::keyClick(&memo, Qt::Key_Left);
    QTest::keyClick(&memo, Qt::Key_Left);
    QTest::keyClick(&memo, Qt::Key_Backspace);  // a line break goes as one
    QCOMPARE(memo.Text(), std::string("abcd"));
    // The cursor now stands at 2, between b and c, so Delete takes the c.
    QTest::keyClick(&memo, Qt::Key_Delete);
    QCOMPARE(memo.Text(), std::string("abd"));
    QTest::keyClick(&memo, Qt::Key_Home);
    QTest::keyClick(&memo, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(memo.SelectedText(), QString("abd"));
    // Typing replaces the selection, so "abd" becomes "z" rather than gaining a letter.
    QTest::keyClicks(&memo, "z");
    QCOMPARE(memo.Text(), std::string("z"));
    QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
    // End drops the selection made by Ctrl+A. Without it the paste would replace "z" with itself
    // and the text would stay "z" instead of becoming "zz".
    QTest::keyClick(&memo, Qt::Key_End);
    QTest::keyClick(&memo, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(memo.Text(), std::string("zz"));
    // A point near the top left corner of the viewport falls on the first character, so the cursor
    // goes from behind "zz" back to 0.
    QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, QPoint(3, 5));
    QCOMPARE(memo.CursorPosition(), 0);
  }

  // Only a real change ends the reply's exact bytes (what Ctrl+S and Test XML read).
  void memoKeyThatChangesNothingKeepsTheExactBytes_data() {
    // Values from 0 up are cursor positions. -1 stands for the end of the text, and -2 for a
    // selection that is copied first, so that pasting puts back what was there.
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("changes");
    QTest::newRow("Backspace at the start") << 0 << int(Qt::Key_Backspace) << false;
    QTest::newRow("Delete at the end") << -1 << int(Qt::Key_Delete) << false;
    QTest::newRow("paste of the selection over itself") << -2 << int(Qt::Key_V) << false;
    QTest::newRow("Backspace in the text") << 3 << int(Qt::Key_Backspace) << true;
  }

  void memoKeyThatChangesNothingKeepsTheExactBytes() {
    QFETCH(int, position);
    QFETCH(int, key);
    QFETCH(bool, changes);
    const std::string reply = "<a>Z\xC3\xBCrich</a>";
    console::TReplyMemo memo;
    memo.resize(300, 200);
    memo.show();
    memo.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&memo));
    memo.setFocus();
    memo.SetText(reply);
    // A non-null pointer means the exact bytes are still held; the checks below rely on it turning
    // null at the first real change.
    QVERIFY(memo.UneditedText());
    if (position == -2) {
      memo.Select(3, 4);
      QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
    } else {
      // The end is taken from TextLength, not from reply.size(): the ü is two bytes but one
      // character, so the string has 14 bytes and the memo 13 positions.
      memo.SetCursorPosition(position == -1 ? static_cast<int>(memo.TextLength()) : position);
    }
    QTest::keyClick(&memo, Qt::Key(key), key == Qt::Key_V ? Qt::ControlModifier : Qt::NoModifier);
    // Null is expected exactly when the row says the key changes the text.
    QCOMPARE(memo.UneditedText() == nullptr, changes);
    if (!changes) QCOMPARE(*memo.UneditedText(), reply);
  }

  // An edit that would take the memo past its int positions is refused; the
  // edge is checked on the sizes alone (a memo that long needs gigabytes).
  void memoLengthStaysWithinIntPositions_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("removed");
    QTest::addColumn<qsizetype>("inserted");
    QTest::addColumn<bool>("fits");
    // What counts is size - removed + inserted against this limit. Replacing 5 characters by 5 at
    // the limit stays on it and fits; replacing 5 by 6 ends one past it and does not.
    const qsizetype max = console::TReplyMemo::kMaxLength;
    QTest::newRow("a 200 MB reply, a keystroke") << qsizetype{200'000'000} << qsizetype{0} << qsizetype{1} << true;
    QTest::newRow("up to the last position") << max - 1 << qsizetype{0} << qsizetype{1} << true;
    QTest::newRow("one past it") << max << qsizetype{0} << qsizetype{1} << false;
    QTest::newRow("replacing at the edge") << max << qsizetype{5} << qsizetype{5} << true;
    QTest::newRow("replacing past the edge") << max << qsizetype{5} << qsizetype{6} << false;
    QTest::newRow("a paste larger than any memo") << qsizetype{0} << qsizetype{0} << max + 1 << false;
    // Both numbers fit an int, but their sum of 2.5 billion is above 2,147,483,647, so checking
    // each part alone would miss it.
    QTest::newRow("a large paste into a large reply") << qsizetype{1'500'000'000} << qsizetype{0}
                                                     << qsizetype{1'000'000'000} << false;
  }
  void memoLengthStaysWithinIntPositions() {
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, removed);
    QFETCH(qsizetype, inserted);
    QFETCH(bool, fits);
    // LengthFits is called on the class, so no memo or text of these sizes is ever built.
    QCOMPARE(console::TReplyMemo::LengthFits(size, removed, inserted), fits);
  }

  // An ASCII reply is indexed from its bytes, any other from its converted
  // text: both find the same line breaks, rows and row starts.
  void memoIndexesAsciiAndConvertedTextAlike_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("no break") << QByteArray("<a>" + QByteArray(500, 'x') + "</a>");
    QTest::newRow("CR LF, lone CR, lone LF") << QByteArray("ab\r\ncd\ref\ngh");
    // Only CR followed by LF counts as one break. Here LF and CR each end a line, giving "ab", an
    // empty line and "cd".
    QTest::newRow("LF CR is two breaks") << QByteArray("ab\n\rcd");
    QTest::newRow("CR CR LF") << QByteArray("ab\r\r\ncd");
    QTest::newRow("breaks at both ends") << QByteArray("\r\nab\n");
    // Reads as LF, CR, CR LF, LF: four breaks, not five.
    QTest::newRow("only breaks") << QByteArray("\n\r\r\n\n");
    QTest::newRow("ends in a CR") << QByteArray("ab\r");
    QTest::newRow("long lines between") << QByteArray(QByteArray(300, 'p') + "\r\n" + QByteArray(90, 'q') + "\n\n");
  }
  void memoIndexesAsciiAndConvertedTextAlike() {
    QFETCH(QByteArray, text);
    console::TReplyMemo ascii, converted;
    for (console::TReplyMemo* memo : {&ascii, &converted}) {
      memo->resize(200, 150);
      memo->show();
    }
    QVERIFY(QTest::qWaitForWindowExposed(&ascii));
    // One character outside ASCII in front makes the memo convert the text.
    ascii.SetText("u" + text.toStdString());
    // The ü is one character, as the u is in the other memo, so every later position must agree
    // although this text is one byte longer.
    converted.SetText("\xC3\xBC" + text.toStdString());
    QCOMPARE(converted.TextLength(), ascii.TextLength());
    QCOMPARE(converted.VisualRowCount(), ascii.VisualRowCount());
    // End, then Down, visits the rows one by one and compares the cursor at each row's end, where
    // a wrong wrap or break would show. The one extra turn checks that both memos also behave
    // alike on the last row.
    for (std::int64_t row = 0; row <= ascii.VisualRowCount(); ++row) {
      QTest::keyClick(&ascii, Qt::Key_End);
      QTest::keyClick(&converted, Qt::Key_End);
      QCOMPARE(converted.CursorPosition(), ascii.CursorPosition());
      QTest::keyClick(&ascii, Qt::Key_Down);
      QTest::keyClick(&converted, Qt::Key_Down);
    }
  }

  // An edit updates the memo's paragraph and row index only around itself; the
  // result must be the index a fresh memo builds from the edited text.
  void memoEditKeepsTheIndexOfAFreshText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("insert");
    // Offsets used by the rows below: the first CR LF is at 10 and 11, the LF after "second" at
    // 18, the CR after "third" at 24, and the w's run from 25 to 224.
    const QString lines = "first line\r\nsecond\nthird\r" + QString(200, 'w') + "\r\n\r\nlast";
    QTest::newRow("type in a line") << lines << 3 << 3 << "xyz";
    QTest::newRow("type in the last line") << lines << int(lines.size()) << int(lines.size()) << "q";
    QTest::newRow("line break inside a long line") << lines << 60 << 60 << "\r\n";
    QTest::newRow("delete a CR LF") << lines << 10 << 12 << "";
    // Taking only the CR leaves the LF, so the line still breaks there and the number of lines
    // must not drop.
    QTest::newRow("delete half a CR LF") << lines << 10 << 11 << "";
    QTest::newRow("LF after a lone CR joins them") << lines << 24 << 24 << "\n";
    // The new CR lands directly before the LF at 18, and the two become one break: the edit adds a
    // character but no line.
    QTest::newRow("CR before a lone LF joins them") << lines << 18 << 18 << "\r";
    // Removes the rest of "first line", two whole lines and five w's, leaving "firstA" and a line
    // of B and 195 w's.
    QTest::newRow("across several lines") << lines << 5 << 30 << "A\nB";
    QTest::newRow("everything") << lines << 0 << int(lines.size()) << "new";
    QTest::newRow("into an empty memo") << QString() << 0 << 0 << "a\r\nb";
    QTest::newRow("empty lines") << QString("\n\n\n\n") << 2 << 2 << "x";
    QTest::newRow("remove the first line break") << QString("\nabc\n") << 0 << 1 << "";
    // With a single paragraph of 3000 characters, an edit shifts rows inside the paragraph rather
    // than whole paragraphs after it.
    const QString one = QString(3000, 'r');  // a reply on one line
    QTest::newRow("one long line, at its start") << one << 0 << 0 << "s";
    QTest::newRow("one long line, in its middle") << one << 1500 << 1500 << "m";
    QTest::newRow("one long line, at its end") << one << 3000 << 3000 << "e";
    QTest::newRow("one long line, paste of lines") << one << 1000 << 1200 << "p1\r\np2\np3\rp4";
    // The pasted CR meets the LF already in the text, so a break forms across the edge of the
    // insertion; the next row does the same at its front edge.
    QTest::newRow("paste ending in CR before a LF") << QString("ab\ncd") << 2 << 2 << "x\r";
    QTest::newRow("paste starting with LF after a CR") << QString("ab\rcd") << 3 << 3 << "\nx";
  }

  // Edits anywhere in the memo read back exactly: the text after each step is
  // the reference text with the same edits, and a snapshot taken before a
  // step still gives the text of its moment.
  void memoEditsReadBackExactly_data() {
    QTest::addColumn<QString>("text");
    // Each pair refers to the text as the earlier edits left it, not to the original. That is why
    // the E of the first row goes to size + 2, after S and M have each added one character.
    QTest::addColumn<QList<int>>("edits");  // from, to pairs, each with the next insert
    QTest::addColumn<QStringList>("inserts");
    const QString reply = "<a>" + QString(5000, 'x') + "</a>\r\n<b>Z\u00fcrich</b>";
    QTest::newRow("type at start, middle and end")
        << reply << QList<int>{0, 0, 2500, 2500, int(reply.size()) + 2, int(reply.size()) + 2}
        << QStringList{"S", "M", "E"};
    // Types abc at 100, then removes 101 to 103, so only the a stays.
    QTest::newRow("type on, then delete back")
        << reply << QList<int>{100, 100, 101, 101, 102, 102, 101, 103}
        << QStringList{"a", "b", "c", ""};
    QTest::newRow("multi-line paste over a selection, then more")
        << reply << QList<int>{10, 4000, 12, 12} << QStringList{"l1\r\nl2\nl3", "\u00e9"};
    // The second edit removes the three letters of "new", which leaves an empty memo and skips the
    // search at the end of the test.
    QTest::newRow("everything replaced, then emptied")
        << reply << QList<int>{0, int(reply.size()), 0, 3} << QStringList{"new", ""};
    QTest::newRow("into an empty memo") << QString() << QList<int>{0, 0, 1, 1} << QStringList{"a", "b"};
    // An ASCII reply is held as its bytes; typing adds wide characters to it.
    const QString ascii = "<a>" + QString(70000, 'y') + "</a>\r\n<b>end</b>";
    QTest::newRow("ASCII reply, typed into and pasted over")
        << ascii << QList<int>{35000, 35000, 10, 20, 0, 0} << QStringList{"\u00fc", "p\r\nq", "S"};
    // The x at 1 moves the closing tag from 70003 to 70004, so the z lands right before it.
    QTest::newRow("ASCII reply, ASCII typing") << ascii << QList<int>{1, 1, 70004, 70004} << QStringList{"x", "z"};
  }

  void memoEditsReadBackExactly() {
    QFETCH(QString, text);
    QFETCH(QList<int>, edits);
    QFETCH(QStringList, inserts);
    console::TReplyMemo memo;
    memo.resize(300, 200);
    memo.SetText(text.toStdString());
    QString expected = text;
    std::vector<std::pair<std::function<std::string()>, std::string>> snapshots;
    for (qsizetype i = 0; i < inserts.size(); ++i) {
      const int from = edits[2 * i], to = edits[2 * i + 1];
      // Taken before the edit and called only after all edits are done, so a snapshot that read
      // the live text would return the final text and fail.
      snapshots.emplace_back(memo.TextSnapshot(), expected.toStdString());
      memo.SetCursorPosition(from);
      // The second argument keeps the other end of the selection at from, so Insert replaces the
      // range from..to; with equal ends it only inserts.
      memo.SetCursorPosition(to, true);
      memo.Insert(inserts[i]);
      expected.replace(from, to - from, inserts[i]);
      QCOMPARE(memo.Text(), expected.toStdString());
      QCOMPARE(memo.TextLength(), expected.size());
      // The cursor ends behind the inserted text, or at from when the insert is empty.
      QCOMPARE(memo.CursorPosition(), from + int(inserts[i].size()));
    }
    for (const auto& [snapshot, then] : snapshots) QCOMPARE(snapshot(), then);
    memo.SelectAll();
    QCOMPARE(memo.SelectedText(), expected);
    // Find reads the same text.
    if (!expected.isEmpty()) {
      // The last two characters must be found at their last place in the text, which a search over
      // outdated content or shifted positions would miss.
      const QString last = expected.right(2);
      QVERIFY(!memo.FindAll(last, Qt::CaseSensitive).empty());
      QCOMPARE(memo.FindAll(last, Qt::CaseSensitive).back(), int(expected.lastIndexOf(last)));
    }
  }

  void memoEditKeepsTheIndexOfAFreshText() {
    QFETCH(QString, text);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, insert);
    console::TReplyMemo edited, fresh;
    for (console::TReplyMemo* memo : {&edited, &fresh}) {
      memo->resize(200, 150);
      memo->show();
    }
    QVERIFY(QTest::qWaitForWindowExposed(&edited));
    edited.SetText(text.toStdString());
    edited.SetCursorPosition(from);
    edited.SetCursorPosition(to, true);
    edited.Insert(insert);
    // A second edit right where the first ended uses the updated index.
    edited.Insert("#");
    // Loads the text after both edits, so the two memos hold equal text and differ only in how
    // their index came about: updated step by step, or built in one go.
    fresh.SetText(edited.Text());
    QCOMPARE(edited.VisualRowCount(), fresh.VisualRowCount());
    // Every visual row starts where the fresh memo has it: walk down with the
    // arrow key from the top and compare the cursor after each step.
    edited.SetCursorPosition(0);
    fresh.SetCursorPosition(0);
    for (std::int64_t row = 0; row <= fresh.VisualRowCount(); ++row) {
      QCOMPARE(edited.CursorPosition(), fresh.CursorPosition());
      QTest::keyClick(&edited, Qt::Key_Down);
      QTest::keyClick(&fresh, Qt::Key_Down);
      QTest::keyClick(&edited, Qt::Key_End);
      QTest::keyClick(&fresh, Qt::Key_End);
      QCOMPARE(edited.CursorPosition(), fresh.CursorPosition());
    }
    // The walk left both cursors at the bottom. Going back to 0 gives both the same cursor and
    // view before their pixels are compared.
    edited.SetCursorPosition(0);
    fresh.SetCursorPosition(0);
    QCOMPARE(edited.viewport()->grab().toImage(), fresh.viewport()->grab().toImage());
  }

  // Small values are freed at once; a thread is started only where freeing takes long.
  void releaseLaterFreesSmallValuesAtOnce() {
    // The weak pointer sees when the last owner is gone without being one itself. It must have
    // expired as soon as ReleaseLater returns, which freeing on another thread would not
    // guarantee.
    auto small = std::make_shared<const std::string>(200, 's');
    std::weak_ptr<const std::string> watch = small;
    console::ReleaseLater(std::move(small));
    QVERIFY(watch.expired());
    // 4 << 20 is 4 MiB, enough to reach the threshold once this is the only owner.
    auto shared = std::make_shared<const std::string>(4 << 20, 'b');
    auto alsoHeld = shared;
    QCOMPARE(console::HeldBytes(shared), std::size_t(0));  // dropping it frees nothing
    alsoHeld.reset();
    // With the second owner gone, dropping shared would free the string, so the count rises from 0
    // to at least the threshold.
    QVERIFY(console::HeldBytes(shared) >= console::kReleaseLaterBytes);
    QVERIFY(console::HeldBytes(console::MemoText::FromAscii(std::make_shared<const std::string>(100, 'm'))) <
            console::kReleaseLaterBytes);
    core::OutlineTree tree;
    // Outline has to return a false value for this well-formed text before the size of the filled
    // tree is worth checking.
    QVERIFY(!tree.Outline("<a><b>1</b></a>"));
    QVERIFY(console::HeldBytes(tree) < console::kReleaseLaterBytes);
  }
};

// Supplies main with the QApplication that widgets need. The .moc include after it is required
// because the Q_OBJECT class is declared in a source file, not a header.
QTEST_MAIN(ReplyMemoTest)
#include "ReplyMemoTest.moc"
