/*
 * Takes one request document through to its answer. AnswerInParts reads the XML into a Call,
 * checks the session token for operations that need one and lets Dispatch pick the handler; the
 * first step that fails gives the answer. Answer runs the same path and joins an answer left in
 * parts into one string. Calls share one StoreState, built from settings that the constructor
 * first brings into range.
 */
#include "simulator/store/DemoStore.h"

#include <algorithm>

#include "simulator/store/StoreState.h"
#include "common/StringManip.h"
#include "simulator/soap/XmlSafe.h"

namespace storesim {

namespace {

// The request document's values, or the failure answer when it cannot be read.
std::optional<std::string> ReadCall(Operation op, std::string_view requestDocument, Call& c) {
  ParsedXml parsed = ParseUntrustedXml(requestDocument);
  if (!parsed.doc) {
    return c.Fail(kCodeBadDocument, "the request document is not well-formed XML: " + parsed.error);
  }
  const xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  // c.root is the operation name in lower case, so FindPatient expects a root element named
  // findpatient.
  if (LocalName(root) != c.root) {
    return c.Fail(kCodeBadDocument, "the request document's root element must be <" + c.root +
                                        ">, not <" + std::string(LocalName(root)) + ">");
  }
  // The nodes belong to parsed.doc, which goes when this function returns, so names and texts are
  // copied into strings.
  for (const xmlNode* child : ChildElements(root)) {
    std::string name(LocalName(child));
    // The first of several children with the same name wins; later ones are skipped.
    if (c.values.count(name)) continue;
    std::string text = TextContent(child);
    // Credentials are taken exactly as typed.
    if (op != Operation::Login) text = StringManip::Trim(text);
    c.values.emplace(std::move(name), std::move(text));
  }
  return std::nullopt;
}

// There is no default case, so a compiler can warn about an enumerator without one. The line after
// the switch answers values outside the enumeration.
StoreAnswer Dispatch(StoreState& s, Operation op, const Call& c) {
  using namespace handlers;
  switch (op) {
    case Operation::Login: return Login(s, c);
    case Operation::Logout: return Logout(s, c);
    case Operation::FindPatient: return FindPatient(s, c);
    case Operation::PatientReplicate: return PatientReplicate(s, c, false);
    case Operation::ExtendedPatientReplicate: return PatientReplicate(s, c, true);
    case Operation::FindResult: return FindResult(s, c);
    case Operation::ResultReplicate: return ResultReplicate(s, c);
    case Operation::FindDocument: return FindDocument(s, c);
    case Operation::DocumentReplicate: return DocumentReplicate(s, c);
    case Operation::FindHealthCareProfessionalID: return FindHcp(c);
    case Operation::FindOrganisationID: return FindOrg(c);
    case Operation::eBizCount: return EBizCount(s, c);
    case Operation::eBizPeek: return EBizPeek(s, c);
    case Operation::eBizDelete: return EBizDelete(s, c);
    case Operation::InterfaceStatus: return InterfaceStatus(s, c);
    case Operation::MergePatient: return MergePatient(s, c);
    case Operation::UnmergePatient: return UnmergePatient(s, c);
    case Operation::FindMerge: return FindMerge(s, c);
    case Operation::SubscribeToStore: return Subscribe(s, c);
    case Operation::UnSubscribeToStore: return Unsubscribe(s, c);
    case Operation::AddPatientSubscription: return AddSubscription(s, c, false);
    case Operation::AmendPatientSubscription: return AmendSubscription(s, c, false);
    case Operation::AddResultSubscription: return AddSubscription(s, c, true);
    case Operation::AmendResultSubscription: return AmendSubscription(s, c, true);
    case Operation::GetMySubscriptions: return GetMySubscriptions(s, c);
    case Operation::DeleteSubscription: return DeleteSubscription(s, c);
    case Operation::GetTimeoutValue: return GetTimeoutValue(s, c);
  }
  return c.Fail(kCodeInternal, "unknown operation");
}

}  // namespace

DemoStore::DemoStore(StoreSettings settings) {
  // Out-of-range settings are adjusted, not refused: 1 patient becomes 2, and 6,000,000 become
  // 5,000,000, which still fits the seven digits of a patient id. StoreState's constructor uses
  // these values, so this comes first.
  settings.patients = std::clamp(settings.patients, kMinPatients, kMaxPatients);
  if (settings.sessionTimeout.count() < 1) settings.sessionTimeout = std::chrono::seconds(1);
  state_ = std::make_unique<StoreState>(std::move(settings));
}

// Defined here because the header only declares StoreState, and unique_ptr needs the complete type
// to delete it.
DemoStore::~DemoStore() = default;

std::string DemoStore::Answer(Operation op, std::string_view requestDocument) {
  StoreAnswer answer = AnswerInParts(op, requestDocument);
  return answer.parts ? answer.parts->Joined() : std::move(answer.document);
}

StoreAnswer DemoStore::AnswerInParts(Operation op, std::string_view requestDocument) {
  Call c;
  c.root = StringManip::LowerAscii(Info(op).name);
  if (auto failure = ReadCall(op, requestDocument, c)) return std::move(*failure);
  // Login has no token yet, and Logout leaves the token to its handler. For the rest, Touch also
  // counts the call as a use of the session and fills c.user. An unreadable document was answered
  // above and does not extend a session.
  if (op != Operation::Login && op != Operation::Logout) {
    const auto state = state_->sessions.Touch(c.Value("token"), &c.user);
    if (state != SessionState::Live) return handlers::SessionFailure(c, state);
  }
  return Dispatch(*state_, op, c);
}

}  // namespace storesim
