#include "service/ServiceAccess.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include "common/HugeBuffer.h"
#include "service/qorstore2.h"

namespace {

// libxml2 copies a reply into its input buffer and its one large text into a
// node: the heap's own blocks, advised for huge pages when large, so that
// those copies do not fault page by page.
void* AdvisedMalloc(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block && bytes >= qor::kHugeBlockFrom) qor::AdviseHugePages(block, bytes);
  return block;
}

void* AdvisedRealloc(void* block, std::size_t bytes) {
  void* moved = std::realloc(block, bytes);
  if (moved && bytes >= qor::kHugeBlockFrom) qor::AdviseHugePages(moved, bytes);
  return moved;
}

void FreeBlock(void* block) { std::free(block); }
char* CopyText(const char* text) { return ::strdup(text); }

}  // namespace

void qor::InitServiceAccess() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The same heap functions as libxml2's own, so blocks from before this
    // are freed alike.
    xmlMemSetup(FreeBlock, AdvisedMalloc, AdvisedRealloc, CopyText);
    xmlInitParser();
    qor::RegisterStoreSrvSoap();
  });
}
