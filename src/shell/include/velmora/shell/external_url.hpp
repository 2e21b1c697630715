// Hand-offs to the desktop: opening links outside the app and the folder
// picker.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "velmora/common/app_handle.hpp"
#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"
#include "velmora/platform/folder_picker.hpp"
#include "velmora/platform/url_opener.hpp"

namespace velmora::shell {

// Accepts https links with a host and mailto links with an address; fails
// with "invalid external URL" or "only secure web and email links can be
// opened". Pure; any thread.
Status check_external_url(std::string_view url);

// The command open_external_url: checks `url` and hands the text the check
// read (the page's text without the surrounding blanks and controls the URL
// parser ignores) to the desktop. Main thread.
Status open_external_url(platform::UrlOpener& opener, const std::string& url);

// The command pick_folder: shows the picker on the main thread and calls
// `reply` there with the folder path (a JSON string) or null. Never blocks
// the calling thread, so an async command can hand its reply handle straight
// in. Any thread; `picker` must live until `reply` ran.
void pick_folder(AppHandle& app, platform::FolderPicker& picker, std::function<void(json::Value)> reply);

}  // namespace velmora::shell
