#include "app/form/FormExtras.h"
#include "app/widgets/FileDialogs.h"
#include "app/widgets/LocalText.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QGroupBox>
#include <QDateTime>
#include <QAbstractItemView>
#include <QStringListModel>
#include <QEvent>
#include <QFocusEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QPointer>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTreeView>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/compare/CompareWindow.h"
#include "app/settings/ConsoleSettings.h"
#include "service/ExchangeRecord.h"
#include "app/form/FindDialog.h"
#include "app/reply/OutlineModel.h"
#include "app/form/OutlineValues.h"
#include "app/reply/PrettyView.h"
#include "app/reply/ReplyMemo.h"
#include "app/form/TestQORForm.h"
#include "app/widgets/ValueListEditor.h"

namespace console {

int StripUnderTestXml(const TForm1& form, const QWidget& over) {
  // From the button's top down, with a little air above it.
  const QPoint top = over.mapFrom(form.Panel2, form.Button2->geometry().topLeft());
  return std::max(0, over.height() - top.y() + 2);
}

namespace {

// The laid-out place of "Test XML" measured from the bottom-right corner of
// its panel: at the default size it is exactly the specified 544, 312.
constexpr int kButtonRight = 649 - 544;
constexpr int kButtonBottom = 345 - 312;
// Room for the query box and a usable reply panel below it.
constexpr int kMinimumWidth = TForm1::kLayoutWidth;
constexpr int kMinimumHeight = 400;

// Keeps the button in the corner whenever the panel changes size.
class CornerKeeper final : public QObject {
 public:
  CornerKeeper(TForm1& form) : QObject(&form), form_(form) { form.Panel2->installEventFilter(this); }
  void Place() {
    QWidget* panel = form_.Panel2;
    QPushButton* button = form_.Button2;
    button->move(panel->width() - kButtonRight, panel->height() - kButtonBottom);
    button->raise();
    form_.Responsexml->SetBottomMargin(StripUnderTestXml(form_, *form_.Responsexml));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == form_.Panel2 && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
      Place();
    return QObject::eventFilter(watched, event);
  }

 private:
  TForm1& form_;
};

// Beyond the laid-out width the query box grows with the window, and the
// selector and URL box (left) and the grid and credentials (right) share what
// it gained; at the laid-out width or below, every control keeps its place.
class QueryBoxGrows final : public QObject {
 public:
  explicit QueryBoxGrows(TForm1& form) : QObject(&form), form_(form) { form.installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &form_ && event->type() == QEvent::Resize) Place();
    return QObject::eventFilter(watched, event);
  }

 private:
  void Place() {
    const int gained = std::max(0, form_.width() - TForm1::kLayoutWidth);
    const int left = gained / 2, right = gained - left;
    form_.GroupBox1->resize(649 + gained, 169);
    form_.ComboBox1->resize(249 + left, 21);
    form_.URL->resize(249 + left, 21);
    form_.ParamValueList->setGeometry(264 + left, 16, 377 + right, 145);
    form_.ParamValueList->setColumnWidth(1, 221 + right);
    form_.Panel1->move(344 + left + right / 2, 32);
  }

  TForm1& form_;
};

// Enter (and the keypad's Enter) on a focused button presses it, as Space
// does: outside a dialog a push button ignores Enter.
class EnterPresses final : public QObject {
 public:
  explicit EnterPresses(QPushButton* button) : QObject(button), button_(button) { button->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == button_ && event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!key->isAutoRepeat()) button_->click();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QPushButton* button_;
};

// Down in the URL box lists every recent URL, not only those matching the text.
class RecentUrlsOnDown final : public QObject {
 public:
  explicit RecentUrlsOnDown(QLineEdit* edit) : QObject(edit), edit_(edit) { edit->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == edit_ && event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      QCompleter* completer = edit_->completer();
      if (key->key() == Qt::Key_Down && key->modifiers() == Qt::NoModifier && completer &&
          !completer->popup()->isVisible() && completer->model()->rowCount() > 0) {
        completer->setCompletionPrefix(QString());
        completer->complete();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QLineEdit* edit_;
};

// A click outside the recent URLs' list closes it and still does what it was
// for (presses Execute, moves to the password box): a popup would otherwise
// take that click for itself.
class PopupPassesClicksOn final : public QObject {
 public:
  explicit PopupPassesClicksOn(QWidget* popup) : QObject(popup), popup_(popup) { popup->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != popup_ || event->type() != QEvent::MouseButtonPress) return QObject::eventFilter(watched, event);
    const auto* press = static_cast<QMouseEvent*>(event);
    if (popup_->rect().contains(press->position().toPoint())) return QObject::eventFilter(watched, event);
    const QPointF global = press->globalPosition();
    const Qt::MouseButton button = press->button();
    const Qt::KeyboardModifiers modifiers = press->modifiers();
    popup_->hide();
    // The widget under the click gets it once the list is gone.
    QPointer<QWidget> target = QApplication::widgetAt(global.toPoint());
    if (target && target->window() != popup_->window())
      QTimer::singleShot(0, target, [target, global, button, modifiers] {
        if (!target) return;
        const QPointF local = target->mapFromGlobal(global);
        QMouseEvent down(QEvent::MouseButtonPress, local, global, button, button, modifiers);
        QApplication::sendEvent(target, &down);
        if (!target) return;
        QMouseEvent up(QEvent::MouseButtonRelease, local, global, button, Qt::NoButton, modifiers);
        QApplication::sendEvent(target, &up);
      });
    return true;
  }

 private:
  QWidget* popup_;
};

// A URL longer than its box shows its start (scheme, host and port) whenever
// it is not being edited, rather than its end; the tooltip shows it whole,
// with any password masked.
class UrlShowsItsStart final : public QObject {
 public:
  explicit UrlShowsItsStart(QLineEdit* edit) : QObject(edit), edit_(edit) {
    edit->installEventFilter(this);
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) {
      edit_->setToolTip(FromLocal8(qor::MaskUrlCredentials(ToLocal8(text))));
      if (!edit_->hasFocus()) edit_->setCursorPosition(0);
    });
    edit->setToolTip(FromLocal8(qor::MaskUrlCredentials(ToLocal8(edit->text()))));
    edit->setCursorPosition(0);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The edit loses the focus also while it is destroyed, when it is a
    // QLineEdit no longer: the cast says so.
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit && edit == edit_ && event->type() == QEvent::FocusOut &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
      edit->setCursorPosition(0);
    return QObject::eventFilter(watched, event);
  }

 private:
  QLineEdit* edit_;
};

void AddRecentUrls(TForm1& form) {
  auto* completer = new QCompleter(form.URL);
  completer->setObjectName("RecentUrls");
  completer->setModel(new QStringListModel(LoadRecentUrls(), completer));
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  completer->setFilterMode(Qt::MatchContains);
  form.URL->setCompleter(completer);
  new RecentUrlsOnDown(form.URL);
  new PopupPassesClicksOn(completer->popup());
}

void CopyToClipboard(const QString& text) { QApplication::clipboard()->setText(text); }

void AddOutlineActions(TForm1& form) {
  QTreeView* tree = form.XMLTree;
  OutlineModel* model = form.XMLTreeModel;
  auto* copyText = new QAction("Copy node text", tree);
  copyText->setObjectName("copyNodeText");
  QObject::connect(copyText, &QAction::triggered, tree, [tree, model] {
    const int node = model->NodeAt(tree->currentIndex());
    if (node >= 0) CopyToClipboard(FromLocal8(model->NodeText(node)));
  });
  auto* copyPath = new QAction("Copy node path", tree);
  copyPath->setObjectName("copyNodePath");
  QObject::connect(copyPath, &QAction::triggered, tree, [tree, model] {
    const int node = model->NodeAt(tree->currentIndex());
    if (node >= 0) CopyToClipboard(FromLocal8(model->NodePath(node)));
  });
  tree->addAction(copyText);
  tree->addAction(copyPath);
  AddOutlineValueActions(tree, model, &form.Templates,
                         [&form](const std::string& function, const std::string& key, const std::string& value) {
                           return form.UseAsValueOf(function, key, value);
                         });
  tree->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void SaveReplyAs(TForm1& form) {
  // The reply as received, always; an edited memo is a second choice, named
  // as what it is.
  std::shared_ptr<const std::string> text = form.ReceivedReply;
  if (!text) text = form.Responsexml->UneditedText();
  if (form.ReceivedReply && !form.Responsexml->UneditedText()) {
    QMessageBox ask(QMessageBox::Question, "Save reply as",
                    "The reply text has been edited since it was received. Which text should be saved?",
                    QMessageBox::Cancel, &form);
    ask.setObjectName("SaveWhichText");
    QPushButton* received = ask.addButton("The reply as received", QMessageBox::AcceptRole);
    received->setObjectName("saveReceived");
    QPushButton* edited = ask.addButton("The edited text", QMessageBox::AcceptRole);
    edited->setObjectName("saveEdited");
    ask.setDefaultButton(received);
    ask.exec();
    if (ask.clickedButton() == edited) text.reset();
    else if (ask.clickedButton() != received) return;
  }
  const bool shown = !form.ShownFunction.empty();
  const QString path = AskReplyPath(&form, ProposedReplyName(shown ? form.ShownFunction : ToLocal8(form.ComboBox1->currentText()),
                                                               shown ? form.ShownStarted : std::chrono::system_clock::now()));
  if (path.isEmpty()) return;
  // A saved reply is a file like the history: through the privacy rules.
  const std::optional<std::string> masked = form.Privacy.ForFile(text ? *text : form.Responsexml->Text());
  if (!masked) {
    QMessageBox::warning(&form, "Save reply as", QString::fromLocal8Bit(form.Privacy.Failure()) +
                                                     "\n\nThe reply is not saved until the privacy rules load.");
    return;
  }
  const QString error = SaveReplyText(*masked, path);
  if (!error.isEmpty()) QMessageBox::warning(&form, "Save reply as", error);
}

}  // namespace

void RememberUsedUrl(TForm1& form, const std::string& url) {
  const QStringList urls = RememberUrl(FromLocal8(url));
  if (QCompleter* completer = form.URL->completer())
    if (auto* model = qobject_cast<QStringListModel*>(completer->model()); model && model->stringList() != urls)
      model->setStringList(urls);
}

QString ProposedReplyName(const std::string& function, std::chrono::system_clock::time_point started) {
  QString name = FromLocal8(function);
  // Only what every file system takes.
  for (QChar& c : name)
    if (!c.isLetterOrNumber() && c != '_' && c != '-' && c != '.') c = '_';
  if (name.isEmpty()) name = "reply";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
  return name + "-" + QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd_HH-mm-ss") + ".xml";
}

QString AskReplyPath(QWidget* parent, const QString& name) {
  QFileDialog dialog(parent, "Save reply as");
  dialog.setObjectName("SaveReplyDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({"XML files (*.xml)", "All files (*)"});
  dialog.setDefaultSuffix("xml");
  UseNameOnlyIcons(dialog);
  dialog.selectFile(name);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

QString SaveReplyText(const std::string& text, const QString& path) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return "Cannot write " + path + ": " + file.errorString();
  const QByteArray bytes = Local8ToUtf8(text);
  if (file.write(bytes) != bytes.size() || !file.commit()) return "Cannot write " + path + ": " + file.errorString();
  return {};
}

void AddFormExtras(TForm1& form) {
  (new CornerKeeper(form))->Place();
  new QueryBoxGrows(form);
  form.setMinimumSize(kMinimumWidth, kMinimumHeight);

  for (QLineEdit* edit : {form.URL, form.UserName, form.Password})
    QObject::connect(edit, &QLineEdit::returnPressed, form.Button1, &QPushButton::click);
  new EnterPresses(form.Button1);
  AddRecentUrls(form);
  new UrlShowsItsStart(form.URL);
  // Execute from anywhere in the form; a grid cell still being edited is
  // saved first, as Execute always does.
  auto* execute = new QAction("Execute", &form);
  execute->setObjectName("executeAnywhere");
  execute->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
                         QKeySequence(Qt::Key_F5)});
  execute->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(execute, &QAction::triggered, form.Button1, &QPushButton::click);
  form.addAction(execute);

  auto* save = new QAction("Save reply as...", &form);
  save->setObjectName("saveReplyAs");
  save->setShortcut(QKeySequence::Save);
  save->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(save, &QAction::triggered, &form, [&form] { SaveReplyAs(form); });
  form.addAction(save);

  auto* compare = new QAction("Compare reply with file...", &form);
  compare->setObjectName("compareWithFile");
  compare->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
  compare->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(compare, &QAction::triggered, &form, [&form] {
    const QString file = console::AskOpenFileName(&form, "Compare the reply with", {}, "XML (*.xml);;All files (*)");
    if (!file.isEmpty()) CompareReplyWithFile(form, file);
  });
  form.addAction(compare);

  // The Compare window's run of a scenario on two environments, from the form's menu too.
  auto* two = new QAction("Compare: run on two environments...", &form);
  two->setObjectName("compareTwoEnvironments");
  QObject::connect(two, &QAction::triggered, &form, [&form] { OpenComparison(&form)->AskTwoEnvironments(); });
  form.addAction(two);

  AddOutlineActions(form);
  AddFind(form);

  // The form's free background has a menu of its own; controls with menus of
  // their own keep them.
  auto* reset = new QAction("Reset layout", &form);
  reset->setObjectName("resetLayout");
  reset->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
  reset->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(reset, &QAction::triggered, &form, [&form] { console::ResetFormLayout(form); });
  form.addAction(reset);
  AddPrettyView(form);
  form.setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(&form, &QWidget::customContextMenuRequested, &form, [&form, reset, compare](const QPoint& at) {
    QMenu menu(&form);
    menu.addAction(reset);
    menu.addAction(compare);
    menu.exec(form.mapToGlobal(at));
  });
}

void CompareReplyWithFile(TForm1& form, const QString& file) {
  std::shared_ptr<const std::string> reply = form.Responsexml->UneditedText();
  if (!reply) reply = std::make_shared<const std::string>(form.Responsexml->Text());
  OpenComparison(&form)->Compare("Reply on screen", file, [reply, path = file.toStdString()] {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return std::pair(*reply, text.str());
  });
}

}  // namespace console
