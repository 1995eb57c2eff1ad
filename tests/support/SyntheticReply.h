#pragma once

#include <cstddef>
#include <string>

namespace qortest {

// How the records of a synthetic replication answer are written.
struct ReplicationShape {
  bool declaration = true;   // <?xml version="1.0"?> first
  bool lines = false;        // each record on a line of its own, indented, CRLF
  bool dateOfBirth = false;  // a <dob> in each record
  bool escaped = false;      // the name "Smith &amp; Sons", a reference to read
};

// A PatientReplicate answer of at least `bytes`: <patientreplicate> with its
// code and numbered <patient> records, for benchmarks and tests that need a
// big reply without a simulator.
std::string SyntheticReplication(std::size_t bytes, const ReplicationShape& shape = {});

}  // namespace qortest
