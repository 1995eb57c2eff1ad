/*
 * Holds the fixed table that ties each operation to its element name and parameter name, and
 * answers lookups in it. Info goes from enumerator to row by position, FindOperation from name to
 * enumerator by a scan. The lookup by position works only while the rows follow the enum's order,
 * which is checked when the code is built.
 */
#include "simulator/store/StoreOperations.h"

namespace storesim {

namespace {

using enum Operation;

// The four replication operations share the parameter name xmlReplicate, so a parameter name alone
// does not identify an operation.
constexpr std::array<OperationInfo, kOperationCount> kOperations{{
    {Login, "Login", "xmlLogin"},
    {Logout, "Logout", "LogoutXML"},
    {FindPatient, "FindPatient", "xmlFindPatient"},
    {PatientReplicate, "PatientReplicate", "xmlReplicate"},
    {ExtendedPatientReplicate, "ExtendedPatientReplicate", "xmlReplicate"},
    {FindResult, "FindResult", "xmlFindResult"},
    {ResultReplicate, "ResultReplicate", "xmlReplicate"},
    {FindDocument, "FindDocument", "xmlFindDocument"},
    {DocumentReplicate, "DocumentReplicate", "xmlReplicate"},
    {FindHealthCareProfessionalID, "FindHealthCareProfessionalID", "xmlHCPCode"},
    {FindOrganisationID, "FindOrganisationID", "xmlOrganisationCode"},
    {eBizCount, "eBizCount", "streBizCountXML"},
    {eBizPeek, "eBizPeek", "streBizPeekXML"},
    {eBizDelete, "eBizDelete", "streBizDeleteXML"},
    {InterfaceStatus, "InterfaceStatus", "strInterfaceStatusXML"},
    {MergePatient, "MergePatient", "strMergePatientXML"},
    {UnmergePatient, "UnmergePatient", "strUnmergePatientXML"},
    {FindMerge, "FindMerge", "strFindMergeXML"},
    {SubscribeToStore, "SubscribeToStore", "strSubscribeXML"},
    {UnSubscribeToStore, "UnSubscribeToStore", "strUnSubscribeXML"},
    {AddPatientSubscription, "AddPatientSubscription", "strAddPatientSubscriptionXML"},
    {AmendPatientSubscription, "AmendPatientSubscription", "strAddPatientSubscriptionXML"},
    {AddResultSubscription, "AddResultSubscription", "strAddResultSubscriptionXML"},
    {AmendResultSubscription, "AmendResultSubscription", "strAddResultSubscriptionXML"},
    {GetMySubscriptions, "GetMySubscriptions", "strAddResultSubscriptionXML"},
    {DeleteSubscription, "DeleteSubscription", "strDeleteSubscriptionXML"},
    {GetTimeoutValue, "GetTimeoutValue", "TimeoutXML"},
}};

// The table is indexed by the enum; keep the two in step.
constexpr bool TableInEnumOrder() {
  // A new operation needs an enumerator, a row and a higher kOperationCount. If the row is left
  // out, the last element is zero-filled, its id reads as Login and the build stops.
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (static_cast<std::size_t>(kOperations[i].id) != i) return false;
  }
  return true;
}
static_assert(TableInEnumOrder());

}  // namespace

const std::array<OperationInfo, kOperationCount>& Operations() { return kOperations; }

// at() throws std::out_of_range for a value beyond the table instead of reading past its end.
const OperationInfo& Info(Operation op) { return kOperations.at(static_cast<std::size_t>(op)); }

std::optional<Operation> FindOperation(std::string_view name) {
  for (const auto& info : kOperations) {
    if (info.name == name) return info.id;
  }
  return std::nullopt;
}

// The macro must expand to a string literal, since the returned view keeps no copy of the text.
std::string_view ServiceNamespace() { return QOR_SIM_SERVICE_NAMESPACE; }

}  // namespace storesim
