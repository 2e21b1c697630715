// libcurl as the stand-ins of curl_library.cpp open it, for callers' failure texts.
#pragma once

#include "velmora/common/lazy_library.hpp"

namespace velmora {

LazyLibrary& curl_library();

}  // namespace velmora
