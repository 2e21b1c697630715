#include "velmora/common/log.hpp"

#include <unistd.h>

#include <string>

namespace velmora {

void log_line(std::string_view text, std::string_view cause) {
  std::string line;
  line.reserve(text.size() + cause.size() + 1);
  line.append(text).append(cause).push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace velmora
