// Standard-error lines for failures that do not stop the program.
#pragma once

#include <string_view>

namespace velmora {

// Writes text, cause and a line break to stderr in one write, so lines from
// different threads never interleave. Any thread.
void log_line(std::string_view text, std::string_view cause = {});

}  // namespace velmora
