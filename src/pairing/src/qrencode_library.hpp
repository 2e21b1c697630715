// libqrencode as the stand-ins of qrencode_library.cpp open it, for callers' failure texts.
#pragma once

#include "velmora/common/lazy_library.hpp"

namespace velmora {

LazyLibrary& qrencode_library();

}  // namespace velmora
