// The page's path module: path text operations (POSIX rules) and the folders
// of the base-directory numbering the page's path API uses.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "velmora/shell/builtin_modules.hpp"
#include "velmora/shell/desktop_settings.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

// Normalises by text alone, without touching the disk, then drops one trailing slash unless the
// whole path is "/", and turns an empty result into ".". For example, "a/b/../c/" becomes "a/c/"
// and then "a/c", and an empty input gives ".".
std::string normal(const fs::path& p) {
  std::string text = p.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// Falls back to the root folder when HOME is unset.
fs::path home() { return unicode_env("HOME").value_or("/"); }

// An XDG base folder: the variable when it holds an absolute path, else the default.
fs::path xdg(const char* variable, const char* fallback_under_home) {
  if (auto v = unicode_env(variable); v && v->starts_with('/')) return *v;
  return home() / fallback_under_home;
}

// A user folder from user-dirs.dirs (XDG_DOWNLOAD_DIR="$HOME/Downloads").
std::optional<fs::path> user_dir(const std::string& key) {
  // The file is read again on every call; a missing or unreadable file yields no lines, so the
  // result is nullopt.
  std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key + "=\"") || line.size() < key.size() + 3 || line.back() != '"') continue;
    // Keeps the text between the quotes. With key XDG_MUSIC_DIR (13 bytes) and the line
    // `XDG_MUSIC_DIR="$HOME/Music"` (27 bytes), substr(15, 11) gives "$HOME/Music".
    std::string value = line.substr(key.size() + 2, line.size() - key.size() - 3);
    // Expands only a leading $HOME. With HOME=/home/u, "$HOME/Music" becomes "/home/u/Music".
    if (value.starts_with("$HOME")) value = home().string() + value.substr(5);
    // The first matching line decides: a value that is not absolute ends the search, and later
    // lines are not tried.
    if (!value.starts_with('/')) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

// Maps a folder number to a path through the switch below; numbers 13–17 put the module's
// identifier under the config, data or cache base.
Result<fs::path> base_directory(std::int64_t which, const std::string& identifier) {
  // Turns a missing user-dirs entry into an error that names the folder.
  auto user = [](const char* key, const char* what) -> Result<fs::path> {
    if (auto dir = user_dir(key)) return *dir;
    return fail(std::string("the ") + what + " folder is not set for this user");
  };
  // All three bases are worked out on every call, whichever number is asked for.
  const fs::path config = xdg("XDG_CONFIG_HOME", ".config"), data = xdg("XDG_DATA_HOME", ".local/share"),
                 cache = xdg("XDG_CACHE_HOME", ".cache");
  switch (which) {
    case 1:
      return user("XDG_MUSIC_DIR", "music");
    case 2:
      return cache;
    case 3:
      return config;
    // 4 and 5 share the data base, just as 14 and 15 share data/identifier.
    case 4:
    case 5:
      return data;
    case 6:
      return user("XDG_DOCUMENTS_DIR", "documents");
    case 7:
      return user("XDG_DOWNLOAD_DIR", "downloads");
    case 8:
      return user("XDG_PICTURES_DIR", "pictures");
    case 9:
      return user("XDG_PUBLICSHARE_DIR", "public");
    case 10:
      return user("XDG_VIDEOS_DIR", "videos");
    case 11: {
      std::error_code ec;
      // The running program's path comes from the /proc link, and the folder is its parent.
      const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return fail("the program's folder is not known");
      return exe.parent_path();
    }
    case 12:
      // TMPDIR is used exactly as set, with no absolute-path check, unlike the XDG variables.
      return fs::path(unicode_env("TMPDIR").value_or("/tmp"));
    case 13:
      // For example, config "/home/u/.config" with identifier "app" gives "/home/u/.config/app".
      return config / identifier;
    case 14:
    case 15:
      return data / identifier;
    case 16:
      return cache / identifier;
    case 17:
      return data / identifier / "logs";
    case 18:
      return user("XDG_DESKTOP_DIR", "desktop");
    case 19:
      return xdg("XDG_BIN_HOME", ".local/bin");
    case 20:
      return data / "fonts";
    case 21:
      return home();
    case 22:
      // Takes only an absolute value, as xdg() does, but there is no default, so any other case
      // fails.
      if (auto runtime = unicode_env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/'))
        return fs::path(*runtime);
      return fail("no runtime folder is set for this session");
    case 23:
      return user("XDG_TEMPLATES_DIR", "templates");
    default:
      // Negative numbers and numbers above 23 end here.
      return fail("unknown base directory " + std::to_string(which));
  }
}

// Answers the "path" plugin's commands. handle returns false only for commands this module does
// not own; every other outcome, errors included, returns true.
class PathModule final : public Plugin {
 public:
  explicit PathModule(std::string identifier) : identifier_(std::move(identifier)) {}
  std::string name() const override { return "path"; }
  Status initialize(App&) override { return success(); }

  bool handle(std::string_view command, Invocation& call, App&) override {
    // join starts from an empty path and resolve from the working folder. If current_path fails,
    // it yields an empty path, and resolve then acts like join.
    if (command == "join" || command == "resolve") {
      const json::Value* paths = call.args().find("paths");
      if (!paths || !paths->is_array())
        return reject(call, "command " + std::string(command) + " needs the list paths");
      std::error_code ec;
      fs::path out = command == "resolve" ? fs::current_path(ec) : fs::path();
      for (const auto& p : paths->as_array()) {
        if (!p.is_string()) return reject(call, "every entry of paths must be text");
        out /= p.as_string();  // an absolute entry starts over, as resolving does
      }
      // For example, ["a", "../b", "/c", "d"] gives "/c/d", and an empty list gives ".".
      call.resolve(normal(out));
      return true;
    }
    if (command == "resolve_directory") {
      const json::Value* which = call.args().find("directory");
      std::int64_t number = 0;
      if (!which || !which->get_i64(number))
        return reject(call, "command resolve_directory needs the number directory");
      auto dir = base_directory(number, identifier_);
      if (!dir) return reject(call, dir.error());
      const json::Value* sub = call.args().find("path");
      // A string path is appended, and an absolute one replaces the folder entirely. A path that
      // is present but not a string is ignored.
      call.resolve(normal(sub && sub->is_string() ? *dir / sub->as_string() : *dir));
      return true;
    }
    // Any other command is left to other plugins.
    if (command != "normalize" && command != "dirname" && command != "extname" && command != "basename" &&
        command != "is_absolute")
      return false;
    const json::Value* path = call.args().find("path");
    if (!path || !path->is_string())
      return reject(call, "command " + std::string(command) + " needs the text path");
    const fs::path p = path->as_string();
    if (command == "normalize") call.resolve(normal(p));
    else if (command == "is_absolute") call.resolve(p.is_absolute());
    else if (command == "dirname") {
      // Normalising first means trailing slashes and dot segments do not count. "a/b/" gives "a";
      // "a" has no parent and "/" is its own root, so both are rejected, while "/a" gives "/".
      const fs::path trimmed = fs::path(normal(p));
      if (!trimmed.has_parent_path() || trimmed == trimmed.root_path())
        return reject(call, "the path has no parent folder");
      call.resolve(trimmed.parent_path().string());
    } else if (command == "extname") {
      // "x.tar.gz" gives "gz". "file." yields "." (size 1), and a name such as ".bashrc" has no
      // extension, so both are rejected.
      const std::string ext = fs::path(normal(p)).extension().string();
      if (ext.size() < 2) return reject(call, "the path has no extension");
      call.resolve(ext.substr(1));
    } else {
      // A root-only path has an empty or "/" file name; "." and ".." also count as having none.
      std::string base = fs::path(normal(p)).filename().string();
      if (base.empty() || base == "/" || base == "." || base == "..")
        return reject(call, "the path has no file name");
      if (const json::Value* ext = call.args().find("ext"); ext && ext->is_string()) {
        const std::string& e = ext->as_string();
        // The suffix is removed only when the name is strictly longer: "a.txt" with ".txt" gives
        // "a", but ".txt" with ".txt" stays ".txt".
        if (!e.empty() && base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
      }
      call.resolve(base);
    }
    return true;
  }

 private:
  // Returns true because a call answered with an error still counts as handled.
  static bool reject(Invocation& call, std::string text) {
    call.reject(std::move(text));
    return true;
  }
  // Joined under the config, data and cache bases for numbers 13–17.
  std::string identifier_;
};

}  // namespace

std::unique_ptr<Plugin> path_module(std::string identifier) {
  return std::make_unique<PathModule>(std::move(identifier));
}

}  // namespace velmora::shell
