// libcurl, opened when the first request is made rather than at exec: its
// TLS, LDAP, SSH and RTMP dependencies are tens of shared libraries that
// the window's first frame never needs. These definitions stand in for the
// library's own, so every caller (this client, the task bridge's sidecar
// calls) stays written against curl.h. Without libcurl curl_easy_init
// returns null and each caller reports its client as unavailable.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "curl_library.hpp"

namespace {

velmora::LazyLibrary& curl() {
  // Never destroyed (see LazyLibrary).
  static velmora::LazyLibrary& library = *new velmora::LazyLibrary(
      "libcurl.so.4",
      {"curl_global_init", "curl_easy_init", "curl_easy_setopt", "curl_easy_perform", "curl_easy_getinfo",
       "curl_easy_cleanup", "curl_easy_strerror", "curl_slist_append", "curl_slist_free_all"});
  return library;
}

}  // namespace

velmora::LazyLibrary& velmora::curl_library() { return curl(); }

// libcurl's prototypes put an enum before the "...": clang warns that
// va_start on such a parameter may be undefined, but both enums are
// int-sized, which is what the calls pass.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Hidden, so that only this executable's own calls bind to them (see LazyLibrary).
#pragma GCC visibility push(hidden)
extern "C" {

CURLcode curl_global_init(long flags) { return curl().call<curl_global_init>("curl_global_init", flags); }

CURL* curl_easy_init() { return curl().call<curl_easy_init>("curl_easy_init"); }

// The one argument after the option has the type the option's number range
// names; it is passed on with that same type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode rc = CURLE_BAD_FUNCTION_ARGUMENT;
  const auto call = [&](auto value) {
    rc = curl().call<curl_easy_setopt>("curl_easy_setopt", handle, option, value);
  };
  if (option >= CURLOPTTYPE_BLOB) call(va_arg(args, curl_blob*));
  else if (option >= CURLOPTTYPE_OFF_T) call(va_arg(args, curl_off_t));
  else if (option >= CURLOPTTYPE_FUNCTIONPOINT) call(va_arg(args, void (*)()));
  else if (option >= CURLOPTTYPE_OBJECTPOINT) call(va_arg(args, void*));
  else call(va_arg(args, long));
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().call<curl_easy_perform>("curl_easy_perform", handle);
}

// Every CURLINFO takes a pointer to where its value goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl().call<curl_easy_getinfo>("curl_easy_getinfo", handle, info, out);
}

void curl_easy_cleanup(CURL* handle) { curl().call<curl_easy_cleanup>("curl_easy_cleanup", handle); }

const char* curl_easy_strerror(CURLcode code) {
  const char* text = curl().call<curl_easy_strerror>("curl_easy_strerror", code);
  return text ? text : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  return curl().call<curl_slist_append>("curl_slist_append", list, line);
}

void curl_slist_free_all(curl_slist* list) { curl().call<curl_slist_free_all>("curl_slist_free_all", list); }

}  // extern "C"
#pragma GCC visibility pop
