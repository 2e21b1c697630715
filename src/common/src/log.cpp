#include "velmora/common/log.hpp"

#include <unistd.h>

#include "velmora/common/file_io.hpp"

#include <string>

namespace velmora {

void log_line(std::string_view text, std::string_view cause) {
  std::string line;
  line.reserve(text.size() + cause.size() + 1);
  line.append(text).append(cause).push_back('\n');
  (void)file_io::write_all(STDERR_FILENO, line);  // nowhere left to report a failure
}

}  // namespace velmora
