#pragma once

#include <QWidget>

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runner/format/Environment.h"
#include "app/settings/PrivacySetting.h"
#include "core/ExchangeLog.h"
#include "app/reply/PreparedReply.h"
#include "common/NameValueList.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QFrame;
class QSplitter;
class QTreeView;
namespace console {
class OutlineModel;
class TReplyMemo;
class TValueListEditor;
class ExchangeWindow;
class HistoryWindow;
class ScenarioWindow;
class XPathWindow;
class ValidateWindow;
class RequestWindow;
class EnvironmentChooser;
struct PreparedReply;
}  // namespace console
namespace history {
class HistoryWriter;
struct HistoryEntry;
}  // namespace history

namespace console {

// Installs the console as the host of its workers: their replies go through
// the Qt event loop to OnReply, one at a time in arrival order, and a 401/407
// is answered in a dialog on the user-interface thread while the worker waits.
// Call once, before any worker starts.
void InstallQtWorkerHost();
}  // namespace console

// The console's main form.
class TForm1 final : public QWidget {
  Q_OBJECT
 public:
  // `appDir` overrides the program's folder (tests point it at a temporary
  // folder); empty means the folder of the executable.
  explicit TForm1(const std::string& appDir = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  // The form's size as laid out, and the splitter's share for the outline.
  static constexpr int kLayoutWidth = 688, kLayoutHeight = 545;
  void SetLayoutSplitter();

  // Console state, owned by the user-interface thread.
  qor::NameValueList Templates;
  std::string AppDir;
  std::string SessionToken;
  std::int32_t ActiveThreads = 0;

  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QLabel* URLLabel = nullptr;
  QLineEdit* URL = nullptr;
  QLabel* ThreadLabel = nullptr;
  QPushButton* Button1 = nullptr;
  QLabel* TokenCaption = nullptr;
  QFrame* Panel1 = nullptr;
  QLabel* UserNameLabel = nullptr;
  QLineEdit* UserName = nullptr;
  QLabel* PasswordLabel = nullptr;
  QLineEdit* Password = nullptr;
  console::TValueListEditor* ParamValueList = nullptr;
  QFrame* Panel2 = nullptr;
  QTreeView* XMLTree = nullptr;
  QSplitter* Splitter1 = nullptr;
  console::TReplyMemo* Responsexml = nullptr;
  QPushButton* Button2 = nullptr;
  console::OutlineModel* XMLTreeModel = nullptr;

  // Every request of this run, and the controls that show them: a small
  // button in the query box and Ctrl+E open the list; a line below the reply
  // says which request the reply on screen answers; Esc cancels the newest.
  core::ExchangeLog Exchanges;
  QPushButton* ExchangesButton = nullptr;
  QLabel* ReplyLine = nullptr;
  console::ExchangeWindow* ExchangeList = nullptr;
  void ShowExchanges();

  // Every exchange is also kept in the history (unless turned off in the
  // settings), written on a thread of its own; Ctrl+H or the small button
  // next to Exchanges opens it.
  QPushButton* HistoryButton = nullptr;
  console::HistoryWindow* HistoryView = nullptr;
  std::unique_ptr<history::HistoryWriter> HistoryOut;
  void ShowHistory();
  // Writes what is queued for the history, waiting at most `bound`: the
  // program ends without running the form's destructor. Returns how many
  // exchanges were left unwritten.
  std::size_t FinishHistory(std::chrono::milliseconds bound);
  // After the form has closed: the replies handed over meanwhile (those of
  // the requests the close cancelled, a large one still on its way to the
  // screen) go into the history without being shown.
  void RecordRepliesAfterClose();
  // Scenarios (Ctrl+R): a .qor file run by qor-run with this form's URL and
  // password, its steps' outcomes shown.
  console::ScenarioWindow* ScenarioView = nullptr;
  void ShowScenarios();
  // The request as XML (Ctrl+Shift+X): the SOAP request the next Execute
  // sends, to read or edit; an edited one is sent as it stands.
  console::RequestWindow* RequestView = nullptr;
  void ShowRequest();
  // The argument Execute would fill in from the form now (the password
  // masked when asked, as the exchange log keeps it).
  std::string GridArgument(bool maskPassword);
  // XPath (Ctrl+L): an expression tried on the reply on screen, its nodes
  // shown in the outline and the text, turned into a scenario line.
  console::XPathWindow* XPathView = nullptr;
  void ShowXPath();
  // Shows a node the XPath window lists: in the outline, and its start tag in the text.
  void ShowMatch(const QString& path, const QString& name, qulonglong ordinal);
  // Validate (F7): the reply on screen against the shipped schema of the
  // selected function or a file, each issue listed; a chosen one is shown in the text.
  console::ValidateWindow* ValidateView = nullptr;
  void ShowValidate();
  // Moves the reply text to a line and column (1-based, as a parser counts them).
  void ShowTextPlace(int line, int column);
  // The environment chosen in the small combo above the URL box's right end
  // (no name: none); its values fill the URL, user name and grid rows, and a
  // scenario run from here starts from them.
  QComboBox* EnvironmentBox = nullptr;  // the chooser's combo
  console::EnvironmentChooser* Environments = nullptr;
  runner::Environment CurrentEnvironment;
  // The environment chosen (none: empty): its URL and user name in place,
  // its privacy rules, the Scenarios window told.
  void UseEnvironment(const runner::Environment& environment);
  // Passphrases and PINs the prompt was given this session, by certificate
  // and key: in memory only, never written anywhere.
  std::map<std::string, std::string> CertPasswords;
  // The privacy rules of the files the console writes (the history, a saved
  // reply, a scenario run's files); the screen shows the real answer.
  console::PrivacySetting Privacy;
  // Takes the rules for the current environment (its own or the setting's);
  // the history starts again under them when they change. A fault in them is
  // said once and turns the history off until they load.
  void ApplyPrivacy();
  // Tools → Privacy rules…: the console's rules file (empty: none).
  void ChoosePrivacyRules(const std::string& path);
  // Switches to `function` and fills its grid row `key` with `value` (a
  // value of the outline, "Use as value of…"); false when the function or
  // the row is not there.
  bool UseAsValueOf(const std::string& function, const std::string& key, const std::string& value);
  // Sets the function, URL and grid values (or user name) from a kept
  // exchange; a note for the operator when something was left out.
  std::string LoadFromHistory(const history::HistoryEntry& entry);
  // Sends a kept request (of the exchanges or the history) again: the same
  // function, URL and argument, with the current session token where it
  // carried one and, for a Login, the password in the form.
  void SendAgain(const std::string& function, const std::string& url, const std::string& keptArgument);
  // The reply on show exactly as it was received (null before the first
  // reply and after Execute); Ctrl+S saves it whatever the memo's edits.
  std::shared_ptr<const std::string> ReceivedReply;
  // The function and start of the request whose reply is on show (none
  // before the first reply, or after Test XML on pasted text).
  std::string ShownFunction;
  std::chrono::system_clock::time_point ShownStarted{};
  // Takes the record that comes with the next reply frame.
  void ExchangeRecordReceived(qor::ExchangeRecord record);

  // Event handlers, public so tests can drive them as the widgets do.
  void FormCreate();
  void ComboBox1Change();
  void Button1Click();
  void Button2Click();
  void ParamValueListKeyDown(int& key, Qt::KeyboardModifiers shift);
  void ReplyReceived(const std::string& frame);
  // The same for a reply made ready off the user-interface thread (the
  // console's workers hand theirs over so): only swaps the parts in.
  void ShowPreparedReply(console::PreparedReply reply);
  // How the last reply shown was prepared, how long it waited for the
  // user-interface thread and how long swapping it in took (measuring).
  console::PrepareTiming LastReplyTiming;
  double LastReplyWaitMs = 0, LastReplySwapMs = 0;
  // True while Test XML outlines a large memo on a helper thread; replies
  // wait meanwhile, so they are shown after it as they would be otherwise.
  bool OutlineBusy() const { return outlineJobShown_.has_value(); }
  // Helper threads of Test XML whose outline has not come back yet, the
  // given-up ones included.
  std::uint64_t OutlineJobsRunning() const { return outlineJobsAsked_ - outlineJobsEnded_; }
  QLabel* OutlineBusyLabel = nullptr;

  // The function whose placeholders the grid's rows are.
  std::string GridFunction;

  void UpdateStatus();
  void FillParamList(const std::string& name);
  void CheckSessionToken();
  // Throws QorError on a load error, leaving the nodes added so far.
  void ShowXmlOutline(const std::string& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // CreateControls lays out the form in these steps, in this order.
  void CreateControls();
  void SetUpForm();
  void CreateQueryBox();
  void CreateCredentialsPanel();
  void CreateParamGrid();
  void CreateReplyPanel();
  void SetTabOrder();
  void CreateExchangeControls();
  void ShowReplyLine(std::shared_ptr<const std::string> data);
  // Execute's first steps: the outline's first node and the memo go.
  void ClearForRequest();
  void Dispatch(const std::string& function, const std::string& url, const std::string& argument,
                const std::string& maskedArgument, std::shared_ptr<const std::string> requestBody = nullptr);
  void PlaceReplyLine();
  void RefreshExchanges();
  void StartHistory();
  std::string privacyFailureShown_;  // the rules' fault said last, once
  int FunctionPosition() const;

  void ShowPreparedOutline(std::uint64_t job, std::shared_ptr<console::PreparedOutline> outline);
  // The operator's next Test XML or Execute overtakes a Test XML still being
  // outlined: its outline and token are given up, and replies held for it
  // follow the action.
  void GiveUpPendingOutline();
  // Swaps a prepared outline in and takes its token.
  void ApplyOutline(console::PreparedOutline outline);

  std::optional<qor::ExchangeRecord> pendingRecord_;
  bool recordOnly_ = false;  // the form has closed: replies are recorded, not shown
  // The environment each request in flight was sent in.
  std::map<std::uint64_t, std::string> environmentOf_;
  // Which request set the session token: a reply of an older request never
  // replaces it.
  std::uint64_t tokenOrder_ = 0;
  bool tokenNotKept_ = false;  // the reply being shown carried a token that was refused
  // Only the newest Test XML job is shown, and only if no Test XML or Execute
  // came after it.
  std::uint64_t outlineJobsAsked_ = 0, outlineJobsEnded_ = 0;
  std::optional<std::uint64_t> outlineJobShown_;
};
