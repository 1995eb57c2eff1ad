#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace storesim {

// The service's operations, in the order of the service interface.
enum class Operation : std::size_t {
  Login,
  Logout,
  FindPatient,
  PatientReplicate,
  ExtendedPatientReplicate,
  FindResult,
  ResultReplicate,
  FindDocument,
  DocumentReplicate,
  FindHealthCareProfessionalID,
  FindOrganisationID,
  eBizCount,
  eBizPeek,
  eBizDelete,
  InterfaceStatus,
  MergePatient,
  UnmergePatient,
  FindMerge,
  SubscribeToStore,
  UnSubscribeToStore,
  AddPatientSubscription,
  AmendPatientSubscription,
  AddResultSubscription,
  AmendResultSubscription,
  GetMySubscriptions,
  DeleteSubscription,
  GetTimeoutValue,
};

struct OperationInfo {
  Operation id;
  std::string_view name;       // operation element and SOAPAction suffix
  std::string_view parameter;  // the one parameter element
};

inline constexpr std::size_t kOperationCount = 27;

// The one table of operation and parameter element names; exact letter case.
const std::array<OperationInfo, kOperationCount>& Operations();
const OperationInfo& Info(Operation op);
// Exact, case-sensitive lookup by operation element name.
std::optional<Operation> FindOperation(std::string_view name);

// The service namespace the simulator was built with (no trailing "/").
std::string_view ServiceNamespace();
// The path of the SOAP endpoint.
inline constexpr std::string_view kServicePath = "/Storews/StoreSrv.asmx";

}  // namespace storesim
