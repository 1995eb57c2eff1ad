#pragma once

// Owning handles of libcurl's and libxml2's objects, one set for every layer:
// each frees its object with the library's own call when it goes.
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <memory>

namespace qor {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};
// xmlFree is a pointer the library sets, not a function.
struct FreeXmlText {
  void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};

using CurlEasyPtr = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using CurlMultiPtr = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using CurlUrlPtr = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;
using CurlSlistPtr = std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>>;
using CurlTextPtr = std::unique_ptr<char, FreeWith<curl_free>>;

using XmlDocPtr = std::unique_ptr<xmlDoc, FreeWith<xmlFreeDoc>>;
using XmlParserCtxtPtr = std::unique_ptr<xmlParserCtxt, FreeWith<xmlFreeParserCtxt>>;
using XmlBufferPtr = std::unique_ptr<xmlBuffer, FreeWith<xmlBufferFree>>;
using XmlSaveCtxtPtr = std::unique_ptr<xmlSaveCtxt, FreeWith<xmlSaveClose>>;
using XmlTextPtr = std::unique_ptr<xmlChar, FreeXmlText>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, FreeWith<xmlXPathFreeContext>>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, FreeWith<xmlXPathFreeObject>>;
using XPathCompExprPtr = std::unique_ptr<xmlXPathCompExpr, FreeWith<xmlXPathFreeCompExpr>>;

}  // namespace qor
