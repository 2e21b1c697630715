#include "velmora/shell/external_url.hpp"

#include <memory>
#include <utility>

#include "velmora/common/url.hpp"

namespace velmora::shell {
namespace {

std::string_view strip_c0_and_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

Status check_external_url(std::string_view url) {
  auto parsed = parse_absolute_url(url);
  if (!parsed) return fail("invalid external URL");
  // The parser drops tabs and line breaks anywhere; the launcher does not, so
  // a scheme written with one inside would pick its handler from other text.
  const std::string_view written = strip_c0_and_space(url);
  if (written.substr(0, written.find(':')).find_first_of("\t\n\r") != std::string_view::npos)
    return fail("only secure web and email links can be opened");
  if (parsed->scheme == "https" && parsed->host && !parsed->host->empty()) return success();
  if (parsed->scheme == "mailto" && !parsed->path.empty()) return success();
  return fail("only secure web and email links can be opened");
}

Status open_external_url(platform::UrlOpener& opener, const std::string& url) {
  VELMORA_TRY(check_external_url(url));
  // The desktop's launcher does not skip blanks before the scheme as the URL
  // parser does; everything else goes out exactly as the page sent it.
  return opener.open_uri(std::string(strip_c0_and_space(url)));
}

void pick_folder(AppHandle& app, platform::FolderPicker& picker, std::function<void(json::Value)> reply) {
  // The picker answers through a callback on the main thread, so no runtime
  // worker waits while the dialog is open.
  app.dispatch_to_main([&picker, reply = std::move(reply)]() mutable {
    picker.pick_folder([reply = std::move(reply)](std::optional<std::string> folder) {
      reply(folder ? json::Value(std::move(*folder)) : json::Value(nullptr));
    });
  });
}

}  // namespace velmora::shell
