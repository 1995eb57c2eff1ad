/*
 * Pairs each SOAP operation with the element that carries its one argument, so a test can build
 * the exact request it expects for a row. Rows are addressed by zero-based position and the count
 * comes from the array's size. Adding, dropping or moving a row therefore changes which operation
 * an index means, and the row constants at the end have to follow.
 */
#pragma once

#include <cstddef>

// The service's 27 operations and their parameter elements, in interface
// order: written out here on purpose, independent of the binding's own table.
struct OperationRow {
  const char* operation;
  const char* parameter;
};

// Parameter names repeat: xmlReplicate serves four operations and strAddResultSubscriptionXML
// three, GetMySubscriptions among them. Only the operation name identifies a row.
inline constexpr OperationRow kOperations[] = {
    {"Login", "xmlLogin"},
    {"Logout", "LogoutXML"},
    {"FindPatient", "xmlFindPatient"},
    {"PatientReplicate", "xmlReplicate"},
    {"ExtendedPatientReplicate", "xmlReplicate"},
    {"FindResult", "xmlFindResult"},
    {"ResultReplicate", "xmlReplicate"},
    {"FindDocument", "xmlFindDocument"},
    {"DocumentReplicate", "xmlReplicate"},
    {"FindHealthCareProfessionalID", "xmlHCPCode"},
    {"FindOrganisationID", "xmlOrganisationCode"},
    {"eBizCount", "streBizCountXML"},
    {"eBizPeek", "streBizPeekXML"},
    {"eBizDelete", "streBizDeleteXML"},
    {"InterfaceStatus", "strInterfaceStatusXML"},
    {"MergePatient", "strMergePatientXML"},
    {"UnmergePatient", "strUnmergePatientXML"},
    {"FindMerge", "strFindMergeXML"},
    {"SubscribeToStore", "strSubscribeXML"},
    {"UnSubscribeToStore", "strUnSubscribeXML"},
    {"AddPatientSubscription", "strAddPatientSubscriptionXML"},
    {"AmendPatientSubscription", "strAddPatientSubscriptionXML"},
    {"AddResultSubscription", "strAddResultSubscriptionXML"},
    {"AmendResultSubscription", "strAddResultSubscriptionXML"},
    {"GetMySubscriptions", "strAddResultSubscriptionXML"},
    {"DeleteSubscription", "strDeleteSubscriptionXML"},
    {"GetTimeoutValue", "TimeoutXML"},
};

// The two operations that no catalogue position reaches.
inline constexpr std::size_t kFindDocumentRow = 7;
inline constexpr std::size_t kDocumentReplicateRow = 8;
