/*
 * Builds SOAP requests in the console's shape, sends them to a local simulator and turns the
 * replies into plain structs and strings. Requests go out in two ways: SimClient uses httplib,
 * while RawConnection writes and reads bytes on a socket, with RawCall supplying the request text
 * and RawStatus and RawBody splitting the reply. Either way the body ends up in ReadAnswer or
 * ReadFault, and Element and Code then search the document text found inside the answer. Failures
 * come back as empty strings, 0, -1 or ok=false, so the calling test decides what to assert.
 */
#include "tests/sim/SimTestSupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "common/NameValueList.h"
#include "simulator/soap/SoapMessages.h"
#include "common/StringManip.h"
#include "simulator/soap/XmlSafe.h"

using storesim::ServiceNamespace;

std::string ConsoleEnvelope(std::string_view operation, std::string_view parameter,
                            std::string_view argument) {
  std::string out =
      "<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body><";
  out += operation;
  out += " xmlns=\"";
  out += ServiceNamespace();
  out += "\"><";
  out += parameter;
  out += '>';
  // Only the argument is escaped, so the markup of an inner document travels as text inside the
  // parameter element. Operation and parameter go in as they are and must already be valid element
  // names.
  out += storesim::EscapeText(argument);
  out += "</";
  out += parameter;
  out += "></";
  out += operation;
  out += "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return out;
}

std::string ConsoleSoapAction(std::string_view operation) {
  // The double quotes are part of the header value.
  return "\"" + std::string(ServiceNamespace()) + "/" + std::string(operation) + "\"";
}

SimClient::SimClient(int port) : port_(port) {}

namespace {

WireReply FromResult(const httplib::Result& r) {
  WireReply reply;
  // A transport failure leaves the defaults, status 0 and transportOk false, which keeps it apart
  // from an HTTP error status.
  if (!r) return reply;
  reply.transportOk = true;
  reply.status = r->status;
  reply.contentType = r->get_header_value("Content-Type");
  reply.body = r->body;
  return reply;
}

httplib::Client MakeClient(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(std::chrono::seconds(10));
  cli.set_read_timeout(std::chrono::seconds(60));
  cli.set_write_timeout(std::chrono::seconds(60));
  return cli;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Gives null for text that is not well-formed. Blank-only nodes are dropped, so indentation does
// not count as a child, and parser messages stay out of the test output.
std::unique_ptr<xmlDoc, DocFree> Parse(std::string_view body) {
  return std::unique_ptr<xmlDoc, DocFree>(xmlReadMemory(body.data(), static_cast<int>(body.size()),
                                                        nullptr, nullptr,
                                                        XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                            XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS));
}

// The node returned belongs to the document, so callers keep the document alive while they use it.
// An envelope in another namespace, such as SOAP 1.2, gives null just like a missing or empty
// Body.
const xmlNode* BodyFirstChild(const xmlDoc* doc) {
  const xmlNode* env = xmlDocGetRootElement(doc);
  if (!env || storesim::LocalName(env) != "Envelope" ||
      storesim::NamespaceUri(env) != storesim::kSoapEnvelopeNs) {
    return nullptr;
  }
  for (const xmlNode* child : storesim::ChildElements(env)) {
    if (storesim::LocalName(child) == "Body") {
      auto kids = storesim::ChildElements(child);
      return kids.empty() ? nullptr : kids.front();
    }
  }
  return nullptr;
}

}  // namespace

WireReply SimClient::Call(std::string_view operation, std::string_view argument) {
  auto op = storesim::FindOperation(operation);
  // An unknown operation still gets a parameter name, so a test can send it and see how the
  // simulator answers.
  const std::string parameter = op ? std::string(storesim::Info(*op).parameter) : "xmlUnknown";
  httplib::Headers headers{{"SOAPAction", ConsoleSoapAction(operation)}};
  return Post(storesim::kServicePath, headers, ConsoleEnvelope(operation, parameter, argument),
              "text/xml");
}

WireReply SimClient::Post(std::string_view path, const httplib::Headers& headers,
                          std::string_view body, std::string_view contentType) {
  // Each request gets a new client, so no connection or header state carries over from one call to
  // the next.
  auto cli = MakeClient(port_);
  return FromResult(cli.Post(std::string(path), headers, body.data(), body.size(),
                             std::string(contentType)));
}

WireReply SimClient::Get(std::string_view pathAndQuery) {
  auto cli = MakeClient(port_);
  return FromResult(cli.Get(std::string(pathAndQuery)));
}

std::string SimClient::Login(std::string_view user, std::string_view password) {
  const std::string doc = FilledTemplate("Login", {{"username", std::string(user)},
                                                   {"password", std::string(password)}});
  const WireReply reply = Call("Login", doc);
  const AnswerReading answer = ReadAnswer(reply.body);
  // A failed transport or a Fault already shows as ok=false here, since neither body has the shape
  // ReadAnswer accepts. A refused login is well shaped but has a nonzero code.
  if (!answer.ok || Code(answer.document) != 0) return {};
  return Element(answer.document, "token");
}

AnswerReading ReadAnswer(std::string_view body) {
  AnswerReading out;
  auto doc = Parse(body);
  if (!doc) return out;
  const xmlNode* answer = BodyFirstChild(doc.get());
  if (!answer) return out;
  auto results = storesim::ChildElements(answer);
  // A Fault holding both faultcode and faultstring has two children and is turned away here, so it
  // is not taken for an answer.
  if (results.size() != 1) return out;
  const xmlNode* result = results.front();
  // The result holds exactly one text node (or nothing for an empty answer).
  if (result->children && (result->children != result->last || result->children->type != XML_TEXT_NODE)) {
    return out;
  }
  out.ok = true;
  out.answerElement = storesim::LocalName(answer);
  out.namespaceUri = storesim::NamespaceUri(answer);
  out.resultElement = storesim::LocalName(result);
  out.document = storesim::TextContent(result);
  return out;
}

FaultReading ReadFault(std::string_view body) {
  FaultReading out;
  auto doc = Parse(body);
  if (!doc) return out;
  const xmlNode* fault = BodyFirstChild(doc.get());
  if (!fault || storesim::LocalName(fault) != "Fault") return out;
  for (const xmlNode* child : storesim::ChildElements(fault)) {
    if (storesim::LocalName(child) == "faultcode") out.faultcode = storesim::TextContent(child);
    if (storesim::LocalName(child) == "faultstring") out.faultstring = storesim::TextContent(child);
  }
  // ok means that a Fault element was found. A missing faultcode or faultstring just stays empty.
  out.ok = true;
  return out;
}

std::string Element(std::string_view document, std::string_view name) {
  // The start tag is matched literally, so an element written with attributes is not found.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  if (document.find(open) == std::string_view::npos) return {};
  return StringManip::TextBetween(document, open, close);
}

int Code(std::string_view document) {
  const std::string code = Element(document, "code");
  if (code.empty()) return -1;
  // Text that is no number, or one too large for int, throws in stoi and gives -1, the same result
  // as a missing code.
  try {
    return std::stoi(code);
  } catch (...) {
    return -1;
  }
}

std::string FilledTemplate(std::string_view function, const std::map<std::string, std::string>& values) {
  // The file is read once, on the first call, and later calls share the parsed list.
  static const qor::NameValueList templates = [] {
    std::ifstream in(QOR_TEMPLATES_FILE, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return qor::NameValueList(text.str());
  }();
  const std::string tmpl = templates.Value(function);
  // Every placeholder is filled; one without a value becomes empty text.
  std::string doc;
  std::size_t cursor = 0;
  while (true) {
    const auto open = tmpl.find("<#", cursor);
    // With "<a><#user></a>" open is 3 and close is 9, so the name is the 4 characters from 5 on,
    // "user", and the cursor moves to 10. A "<#" with no '>' after it is copied as plain text with
    // the rest of the template.
    const auto close = open == std::string::npos ? std::string::npos : tmpl.find('>', open);
    if (close == std::string::npos) {
      doc += tmpl.substr(cursor);
      return doc;
    }
    doc += tmpl.substr(cursor, open - cursor);
    auto it = values.find(tmpl.substr(open + 2, close - open - 2));
    if (it != values.end()) doc += it->second;
    cursor = close + 1;
  }
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket at once, so fd_ becomes -1 and Connected() reports the
  // failure.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ makes a second Close harmless; otherwise the destructor could close a descriptor
  // that has since been reused elsewhere.
  fd_ = -1;
}

bool RawConnection::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

void RawConnection::ShutdownWrite() {
  // Closes the sending half only: the server sees the end of the request, and its reply can still
  // be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::Readable(std::chrono::milliseconds wait) {
  // Bytes kept from an earlier ReadReply have already left the socket, so poll would not report
  // them.
  if (!buffered_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

std::string RawConnection::ReadWhile(std::chrono::milliseconds guard,
                                     const std::function<bool(std::string&)>& whole) {
  std::string out;
  out.swap(buffered_);
  pieces_ = 0;
  // The guard is one deadline for the whole read, not a fresh wait for each piece.
  const auto end = std::chrono::steady_clock::now() + guard;
  char buf[65536];
  // The test runs before the first recv, so a reply that is already buffered returns without
  // touching the socket and leaves pieces_ at 0.
  while (fd_ >= 0 && !whole(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The check on the remaining time must come first, because poll treats a negative timeout as
    // no limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    ++pieces_;
  }
  return out;
}

std::string RawConnection::ReadUntilClosed(std::chrono::milliseconds guard) {
  return ReadWhile(guard, [](std::string&) { return false; });
}

std::string RawConnection::ReadReply(std::chrono::milliseconds guard) {
  // Whole once the head and Content-Length bytes of body are in; what
  // follows belongs to the next reply.
  return ReadWhile(guard, [this](std::string& out) {
    const auto headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const std::string head = StringManip::LowerAscii(out.substr(0, headEnd));
    const auto cl = head.find("\r\ncontent-length:");
    // The 17 skips "\r\ncontent-length:"; stoul passes over the space and stops at the line end.
    // Without the header the body counts as empty.
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17));
    if (out.size() < headEnd + 4 + length) return false;
    // The surplus is saved before the resize cuts it off. With headEnd 50 and length 10 the reply
    // is 64 bytes, so of 80 received the last 16 start the next reply.
    buffered_ = out.substr(headEnd + 4 + length);
    out.resize(headEnd + 4 + length);
    return true;
  });
}

std::string RawCall(std::string_view operation, std::string_view argument, std::string_view extraHeaders) {
  auto op = storesim::FindOperation(operation);
  const std::string parameter = op ? std::string(storesim::Info(*op).parameter) : "xmlUnknown";
  const std::string body = ConsoleEnvelope(operation, parameter, argument);
  std::string out = "POST " + std::string(storesim::kServicePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  out += "Content-Type: text/xml\r\nSOAPAction: " + ConsoleSoapAction(operation) + "\r\n";
  // Extra headers must each end in "\r\n", because Content-Length follows directly.
  out += extraHeaders;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

int RawStatus(std::string_view reply) {
  // "HTTP/1.1 " takes 9 characters and the status 3, so anything shorter than 12 has no status to
  // read.
  if (reply.size() < 12 || reply.substr(0, 9) != "HTTP/1.1 ") return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

std::string RawBody(std::string_view reply) {
  const auto headEnd = reply.find("\r\n\r\n");
  return headEnd == std::string_view::npos ? std::string() : std::string(reply.substr(headEnd + 4));
}
