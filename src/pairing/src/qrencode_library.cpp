// libqrencode, opened when a pairing code is first drawn rather than at
// exec: start-up never draws one. Without the library QRcode_encodeString
// returns null and the pairing reports that the code could not be drawn.
#include <qrencode.h>

#include "velmora/common/lazy_library.hpp"

namespace {

velmora::LazyLibrary& qrencode() {
  static velmora::LazyLibrary library("libqrencode.so.4", {"QRcode_encodeString", "QRcode_free"});
  return library;
}

}  // namespace

extern "C" {

QRcode* QRcode_encodeString(const char* string, int version, QRecLevel level, QRencodeMode hint,
                            int casesensitive) {
  return qrencode().call<QRcode_encodeString>("QRcode_encodeString", string, version, level, hint,
                                              casesensitive);
}

void QRcode_free(QRcode* code) { qrencode().call<QRcode_free>("QRcode_free", code); }

}  // extern "C"
