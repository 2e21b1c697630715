// libqrencode, opened when a pairing code is first drawn rather than at
// exec: start-up never draws one. Without the library QRcode_encodeString
// returns null and the pairing reports that the code could not be drawn.
#include <qrencode.h>

#include "qrencode_library.hpp"

namespace {

velmora::LazyLibrary& qrencode() {
  // Never destroyed (see LazyLibrary).
  static velmora::LazyLibrary& library =
      *new velmora::LazyLibrary("libqrencode.so.4", {"QRcode_encodeString", "QRcode_free"});
  return library;
}

}  // namespace

velmora::LazyLibrary& velmora::qrencode_library() { return qrencode(); }

// Hidden, so that only this executable's own calls bind to them (see LazyLibrary).
#pragma GCC visibility push(hidden)
extern "C" {

QRcode* QRcode_encodeString(const char* string, int version, QRecLevel level, QRencodeMode hint,
                            int casesensitive) {
  return qrencode().call<QRcode_encodeString>("QRcode_encodeString", string, version, level, hint,
                                              casesensitive);
}

void QRcode_free(QRcode* code) { qrencode().call<QRcode_free>("QRcode_free", code); }

}  // extern "C"
#pragma GCC visibility pop
