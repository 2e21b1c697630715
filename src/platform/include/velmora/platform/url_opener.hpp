// Opens a link with the handler the user chose in the desktop (browser, mail
// program). Never through a shell.
#pragma once

#include <string>

#include "velmora/common/result.hpp"

namespace velmora::platform {

// Main thread only (the desktop launcher may talk to the session bus).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `uri` as given to the default handler of its scheme and returns once
  // the desktop accepted the request; the failure text is the system's.
  virtual Status open_uri(const std::string& uri) = 0;
};

}  // namespace velmora::platform
