/*
 * Picks the folder for received files and turns a peer's file name into one that fits there.
 * safeName reduces the received text to a single path element, uniquePath adds a number when that
 * name is in use, and DownloadsDir chooses the folder from the environment, the desktop settings
 * and the home folder. Nothing here creates a file or folder; the functions only compute strings
 * and query the system.
 */
#include "filexfer/names.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "base/log.h"
#include "base/strings.h"

namespace tovi::filexfer {
namespace {

// NAME_MAX of the usual file systems, less " (999)".
constexpr std::size_t kMaxNameBytes = 255 - 6;

bool isDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link also counts as taken.
bool taken(const std::string& p) {
  struct stat st {};
  // Anything but a clear "no such file" counts as taken.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Direction overrides can make a name display in another order than its characters are stored, so
// that its extension looks different.
bool dropped(char32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) ||            // control characters
         cp == 0x200e || cp == 0x200f || cp == 0x061c ||                    // direction marks
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);  // overrides
}

bool space(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' ||
         cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// The UTF-8 text cut to at most `max` bytes at a character boundary.
std::string cutUTF8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = 0;
  std::string_view v = s;
  while (end < s.size()) {
    char32_t cp;
    std::size_t n = base::DecodeRune(v.substr(end), cp);
    // Stops before the character that would pass max, and also at a byte that does not decode.
    if (n == 0 || end + n > max) break;
    end += n;
  }
  return s.substr(0, end);
}

// The leading byte shows the sequence length and each later byte carries six bits: U+0436 becomes
// 0xd0 0xb6.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

#if defined(__linux__)
// XDG_DOWNLOAD_DIR="$HOME/Загрузки" from user-dirs.dirs (xdg-user-dirs), or empty.
std::string xdgDownloads(const std::string& home) {
  std::string cfg;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    cfg = x;
  } else {
    cfg = home + "/.config";
  }
  std::ifstream in(cfg + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // The size test keeps the key's own opening quote from being taken for the closing one when
    // the line ends there.
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string v = line.substr(key.size(), line.size() - key.size() - 1);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    // The first matching line decides: a relative value gives an empty result and later lines are
    // not read.
    if (v.empty() || v[0] != '/') return {};
    return v;
  }
  return {};
}
#endif

}  // namespace

std::string safeName(const std::string& received) {
  // Characters first: a name such as ".\x01." must not become ".." after the check.
  std::u32string name;
  std::string_view v = received;
  while (!v.empty()) {
    char32_t cp;
    std::size_t n = base::DecodeRune(v, cp);
    // Each undecodable byte becomes U+FFFD, three bytes in UTF-8, so the result can be longer than
    // the input; the length is therefore checked on the encoded text below.
    if (n == 0) {
      cp = 0xfffd;  // invalid UTF-8
      n = 1;
    }
    v.remove_prefix(n);
    // Backslashes count as separators too, so C:\docs\a.txt ends up as a.txt.
    if (!dropped(cp)) name.push_back(cp == '\\' ? U'/' : cp);
  }
  // The last element of the path, trimmed.
  while (!name.empty() && name.back() == '/')
    name.pop_back();
  if (auto slash = name.rfind(U'/'); slash != std::u32string::npos) name.erase(0, slash + 1);
  while (!name.empty() && space(name.back()))
    name.pop_back();
  std::size_t lead = 0;
  while (lead < name.size() && space(name[lead]))
    ++lead;
  name.erase(0, lead);
  // Checked after trimming, because spaces around two dots would otherwise hide them.
  if (name.empty() || name == U"." || name == U"..") return "received-file";
  std::string out;
  for (char32_t cp : name)
    appendUTF8(out, cp);
  if (out.size() > kMaxNameBytes) {
    // Keep a short extension: "very long … name.pdf" stays a PDF.
    auto dot = out.rfind('.');
    // The 16 bytes include the dot. A 300-byte name ending in .pdf keeps at most 245 bytes of stem
    // and then the extension, 249 in all.
    std::string ext = dot != std::string::npos && out.size() - dot <= 16 ? out.substr(dot) : "";
    out = cutUTF8(out.substr(0, out.size() - ext.size()), kMaxNameBytes - ext.size()) + ext;
  }
  return out;
}

std::string uniquePath(const std::string& dir, const std::string& name) {
  std::string p = join(dir, name);
  if (!taken(p)) return p;
  auto dot = name.rfind('.');
  // Splits at the last dot: a.tar.gz is tried as a.tar (1).gz, then a.tar (2).gz.
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 1; n <= 999; ++n) {
    p = join(dir, stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(p)) return p;
  }
  // A folder we cannot look into makes every name "taken": give up after a few tries and let
  // creating the file report why.
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    p = join(dir, stem + base::Sprintf(" (%08x)", rd()) + ext);
    if (!taken(p)) return p;
  }
  return p;
}

std::string DownloadsDir() {
  // The override is used only if it names an existing folder; otherwise the search goes on as if
  // it were unset.
  if (const char* d = std::getenv("TOVI_DOWNLOAD_DIR"); d && *d && isDir(d)) return d;
  const std::string home = homeDir();
  if (home.empty()) {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
    return "/tmp";
  }
#if defined(__linux__)
  if (std::string x = xdgDownloads(home); isDir(x)) return x;
#endif
  if (std::string dl = join(home, "Downloads"); isDir(dl)) return dl;
  return home;
}

}  // namespace tovi::filexfer
