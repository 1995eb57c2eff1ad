// The memo's piece table on its own: seeded runs of random edits against a
// plain QString doing the same, from an ASCII reply and from a wide one.
#include <QtTest>

#include <memory>
#include <random>

#include "app/reply/MemoText.h"

namespace {

console::MemoText Wide(const QString& text) {
  auto block = std::make_shared<console::MemoText::Block>(text.size());
  std::copy(text.utf16(), text.utf16() + text.size(), block->data());
  return console::MemoText(std::move(block));
}

QString Whole(const console::MemoText& text) {
  QString out;
  text.TakeSnapshot().Visit([&](QStringView part) { out += part; });
  return out;
}

// Every place `needle` starts in `text`, overlaps included.
std::vector<int> Occurrences(const QString& text, const QString& needle, Qt::CaseSensitivity cs) {
  std::vector<int> at;
  for (qsizetype i = text.indexOf(needle, 0, cs); i >= 0; i = text.indexOf(needle, i + 1, cs))
    at.push_back(static_cast<int>(i));
  return at;
}

}  // namespace

class MemoTextTest : public QObject {
  Q_OBJECT

 private slots:
  // Text replaced over and over keeps only the blocks its pieces still read.
  void memoTextLetsGoOfReplacedBlocks() {
    console::MemoText text = console::MemoText::FromAscii(std::make_shared<const std::string>(1 << 20, 'r'));
    const QString paste(1 << 20, 'p');
    for (int i = 0; i < 100; ++i) text.replace(0, text.size(), paste);
    QCOMPARE(text.size(), paste.size());
    QCOMPARE(text.mid(0, 3), QString("ppp"));
    QVERIFY2(text.HeldBytes() < 3 * sizeof(char16_t) * std::size_t(paste.size()),
             qPrintable(QString::number(text.HeldBytes())));
    // Typing on after that still reads back.
    text.replace(1, 1, u"x");
    QCOMPARE(text.mid(0, 3), QString("pxp"));
  }

  void randomEditsMatchAPlainString_data() {
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<bool>("ascii");
    for (quint64 seed : {1ull, 7ull, 42ull, 1234ull}) {
      QTest::addRow("ascii seed %llu", seed) << seed << true;
      QTest::addRow("wide seed %llu", seed) << seed << false;
    }
  }
  void randomEditsMatchAPlainString() {
    QFETCH(quint64, seed);
    QFETCH(bool, ascii);
    std::mt19937_64 random(seed);
    const auto below = [&](qsizetype n) { return n <= 0 ? 0 : static_cast<qsizetype>(random() % static_cast<quint64>(n)); };
    // Typed text: ASCII mostly, now and then a character beyond it.
    const auto typed = [&] {
      static const char16_t kExtra[] = {u'\u00e9', u'\u20ac', u'\u00fc', u'\n'};
      QString s;
      const qsizetype n = below(12);
      for (qsizetype i = 0; i < n; ++i)
        s += below(8) == 0 ? QChar(kExtra[below(4)]) : QChar(static_cast<char16_t>(u'a' + below(4)));
      return s;
    };
    QString model;
    for (int i = 0; i < 3000; ++i) model += QChar(static_cast<char16_t>(u'a' + below(4)));
    console::MemoText text = ascii ? console::MemoText::FromAscii(std::make_shared<const std::string>(model.toStdString()))
                                   : Wide(model);
    for (int edit = 0; edit < 3000; ++edit) {
      const qsizetype from = below(model.size() + 1);
      const qsizetype removed = below(std::min<qsizetype>(model.size() - from, 10) + 1);
      const QString insert = typed();
      text.replace(from, removed, insert);
      model.replace(from, removed, insert);
      QCOMPARE(text.size(), model.size());
      if (!model.isEmpty()) {
        const qsizetype at = below(model.size());
        QCOMPARE(text.at(at), model.at(at));
        const qsizetype count = below(std::min<qsizetype>(model.size() - at, 80) + 1);
        QCOMPARE(text.mid(at, count), model.mid(at, count));
      }
      if (edit % 500 == 499) {
        QCOMPARE(Whole(text), model);
        for (const QString& needle : {QString("ab"), QString("A"), QString::fromUtf16(u"\u00e9a")})
          for (Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive})
            QCOMPARE(text.FindAll(needle, cs), Occurrences(model, needle, cs));
      }
    }
    QCOMPARE(Whole(text), model);
  }

  // Emptied and filled again; edits at both ends.
  void edgesOfTheText() {
    console::MemoText text = console::MemoText::FromAscii(std::make_shared<const std::string>("middle"));
    text.replace(0, 0, u"<");
    text.replace(text.size(), 0, u">");
    QCOMPARE(Whole(text), QString("<middle>"));
    text.replace(0, text.size(), u"");
    QVERIFY(text.isEmpty());
    QCOMPARE(Whole(text), QString());
    QVERIFY(text.FindAll(u"x", Qt::CaseSensitive).empty());
    text.replace(0, 0, u"\u20ac1");
    QCOMPARE(text.mid(0, 2), QString::fromUtf16(u"\u20ac1"));
  }

  // A snapshot keeps the text it was taken of while the memo changes on.
  void snapshotsStayAsTaken() {
    console::MemoText text = Wide("abcdef");
    const console::MemoText::Snapshot before = text.TakeSnapshot();
    text.replace(2, 2, u"XYZ");
    QString seen;
    before.Visit([&](QStringView part) { seen += part; });
    QCOMPARE(seen, QString("abcdef"));
    QCOMPARE(Whole(text), QString("abXYZef"));
  }
};

QTEST_GUILESS_MAIN(MemoTextTest)
#include "MemoTextTest.moc"
