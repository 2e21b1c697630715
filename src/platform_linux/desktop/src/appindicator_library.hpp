// libayatana-appindicator as the stand-ins of appindicator_library.cpp open it, for callers' failure texts.
#pragma once

#include "velmora/common/lazy_library.hpp"

namespace velmora {

LazyLibrary& appindicator_library();

}  // namespace velmora
