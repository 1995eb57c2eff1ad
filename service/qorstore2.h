#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/QorError.h"

// The service interface StoreSrvSoap: 27 operations, each taking one request
// document as wide text and returning the answer document as wide text, bound
// to SOAP 1.1 in document/literal wrapped style.

// The one table of operations: (operation, parameter element name), in the
// interface's order. Everything per operation is generated from it.
#define QOR_STORESRV_OPERATIONS(X)                                  \
  X(Login, xmlLogin)                                                \
  X(Logout, LogoutXML)                                              \
  X(FindPatient, xmlFindPatient)                                    \
  X(PatientReplicate, xmlReplicate)                                 \
  X(ExtendedPatientReplicate, xmlReplicate)                         \
  X(FindResult, xmlFindResult)                                      \
  X(ResultReplicate, xmlReplicate)                                  \
  X(FindDocument, xmlFindDocument)                                  \
  X(DocumentReplicate, xmlReplicate)                                \
  X(FindHealthCareProfessionalID, xmlHCPCode)                       \
  X(FindOrganisationID, xmlOrganisationCode)                        \
  X(eBizCount, streBizCountXML)                                     \
  X(eBizPeek, streBizPeekXML)                                       \
  X(eBizDelete, streBizDeleteXML)                                   \
  X(InterfaceStatus, strInterfaceStatusXML)                         \
  X(MergePatient, strMergePatientXML)                               \
  X(UnmergePatient, strUnmergePatientXML)                           \
  X(FindMerge, strFindMergeXML)                                     \
  X(SubscribeToStore, strSubscribeXML)                              \
  X(UnSubscribeToStore, strUnSubscribeXML)                          \
  X(AddPatientSubscription, strAddPatientSubscriptionXML)           \
  X(AmendPatientSubscription, strAddPatientSubscriptionXML)         \
  X(AddResultSubscription, strAddResultSubscriptionXML)             \
  X(AmendResultSubscription, strAddResultSubscriptionXML)           \
  X(GetMySubscriptions, strAddResultSubscriptionXML)                \
  X(DeleteSubscription, strDeleteSubscriptionXML)                   \
  X(GetTimeoutValue, TimeoutXML)

namespace qor {

enum class TStoreSrvOperation : int {
#define QOR_ENUM_ENTRY(op, param) op,
  QOR_STORESRV_OPERATIONS(QOR_ENUM_ENTRY)
#undef QOR_ENUM_ENTRY
};

struct TStoreSrvOperationInfo {
  const char* Operation;
  const char* Parameter;
};

inline constexpr std::array<TStoreSrvOperationInfo, 27> StoreSrvOperations = {{
#define QOR_INFO_ENTRY(op, param) {#op, #param},
    QOR_STORESRV_OPERATIONS(QOR_INFO_ENTRY)
#undef QOR_INFO_ENTRY
}};

// Exact (case-sensitive) lookup of an operation by name.
std::optional<TStoreSrvOperation> FindStoreSrvOperation(std::string_view name);

// What the start-up registration records about StoreSrvSoap.
struct TBindingDescription {
  std::string Interface;       // "StoreSrvSoap"
  std::string InterfaceId;     // "{B6253757-581A-6A0E-32D7-C7D83A1B3006}"
  std::string Namespace;       // the service namespace URI
  std::string Encoding;        // "utf-8"
  std::string SoapAction;      // namespace + "/%operationName%"
  // The style is fixed, document/literal with the parameter wrapped in the
  // operation element, so it is not recorded.
};

// Registers the binding description; runs once at start-up (InitServiceAccess).
void RegisterStoreSrvSoap();
// The registered description; null before registration.
const TBindingDescription* StoreSrvSoapBinding();

// A failed call whose reply carried a SOAP Fault. The message is the
// faultstring; the other parts travel along unused.
class SoapFault final : public QorError {
 public:
  SoapFault(const std::string& faultString, std::string faultCode, std::string faultActor,
            std::string detail)
      : QorError(faultString),
        FaultCode(std::move(faultCode)),
        FaultActor(std::move(faultActor)),
        Detail(std::move(detail)) {}
  std::string FaultCode, FaultActor, Detail;
};

class HttpExchange;

}  // namespace qor

class StoreSrvSoap final {
 public:
  explicit StoreSrvSoap(const qor::TBindingDescription& binding);
  ~StoreSrvSoap();
  StoreSrvSoap(const StoreSrvSoap&) = delete;
  StoreSrvSoap& operator=(const StoreSrvSoap&) = delete;

  // Checks the address (see qor::HttpExchange::SetUrl).
  void SetUrl(const std::string& url);
  const std::string& Url() const;
  // The HTTP exchange beneath, for the caller's credentials prompt.
  qor::HttpExchange& Exchange() { return *exchange_; }

  // One SOAP call: returns the result text or throws qor::QorError (SoapFault for a
  // Fault reply). The binding stays usable after a failure.
  std::u16string Call(qor::TStoreSrvOperation operation, const std::u16string& argument);
  // The same, the result in the calling thread's 8-bit text (FromWide of Call)
  // without a wide copy of a large reply where the locale allows.
  std::string CallLocal(qor::TStoreSrvOperation operation, const std::u16string& argument);

  // The operations by name, e.g. Login(xmlLogin), generated from the table.
#define QOR_METHOD_ENTRY(op, param) \
  std::u16string op(const std::u16string& param) { return Call(qor::TStoreSrvOperation::op, param); }
  QOR_STORESRV_OPERATIONS(QOR_METHOD_ENTRY)
#undef QOR_METHOD_ENTRY

  // Sends `body` as the next calls' request instead of the one RequestDocument
  // makes (a request edited by hand); null goes back to RequestDocument's.
  void SetRequestBody(std::shared_ptr<const std::string> body) { requestBody_ = std::move(body); }

  // The request document and SOAPAction for a call, and the reading of a
  // reply document; exposed so that they can be checked on their own.
  std::string RequestDocument(qor::TStoreSrvOperation operation, std::u16string_view argument) const;
  std::string SoapAction(qor::TStoreSrvOperation operation) const;
  static std::u16string ReadReply(const std::string& body);
  static std::string ReadReplyUtf8(const std::string& body);

 private:
  std::string CallUtf8(qor::TStoreSrvOperation operation, const std::u16string& argument);
  const qor::TBindingDescription& binding_;
  std::unique_ptr<qor::HttpExchange> exchange_;
  std::shared_ptr<const std::string> requestBody_;
};

// Binds a new StoreSrvSoap to `address` (the default service URL when empty).
// No network access; throws qor::QorError for an address that is not an http or
// https URL, or when the binding was never registered.
std::shared_ptr<StoreSrvSoap> NewStoreSrvProxy(const std::string& address);
