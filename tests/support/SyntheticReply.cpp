/*
 * Pads a replication answer with numbered patient records until it reaches the size asked for.
 */
#include "tests/support/SyntheticReply.h"

namespace qortest {

std::string SyntheticReplication(std::size_t bytes, const ReplicationShape& shape) {
  const char* end = shape.lines ? "\r\n" : "";
  std::string reply = shape.declaration ? "<?xml version=\"1.0\"?>" : "";
  reply += "<patientreplicate><code>0</code><patients>";
  reply += end;
  reply.reserve(bytes + 128);
  const std::string name = shape.escaped ? "Smith &amp; Sons" : "Smith";
  // The size is tested before each record, so the reply may pass `bytes` by up to one record plus
  // the closing tags, and 0 gives no record.
  for (int id = 1; reply.size() < bytes; ++id) {
    if (shape.lines) reply += "  ";
    reply += "<patient><id>" + std::to_string(id) + "</id><nm>" + name + "</nm>";
    if (shape.dateOfBirth) reply += "<dob>1970-01-01</dob>";
    reply += "</patient>";
    reply += end;
  }
  reply += "</patients></patientreplicate>";
  return reply;
}

}  // namespace qortest
