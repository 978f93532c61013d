/*
 * Takes path text apart and rebuilds it under POSIX or Windows rules. VolumeLen decides how much
 * of the front is volume, and Clean, IsAbs and Rel then work on what follows it. Clean gives the
 * shared normal form: Join ends in it, Rel compares two cleaned paths, and IsLocal calls it when
 * dot elements are present. Nothing is remembered between calls; the flavor argument alone picks
 * the rules.
 */
#include "core/engine/constant/path/filepath.h"

#include <cctype>

namespace engine::constant::filepath {
namespace {

bool IsSep(char c, Flavor f) { return c == '/' || (f == Flavor::kWindows && c == '\\'); }

// Splits at the first separator: (element, rest, found).
struct Cut {
  std::string_view part, rest;
  // Tells "a/" from "a", which both leave rest empty. The two views point into the caller's text
  // and must not outlive it.
  bool found;
};
Cut CutPath(std::string_view p, Flavor f) {
  for (size_t i = 0; i < p.size(); i++) {
    if (IsSep(p[i], f)) return {p.substr(0, i), p.substr(i + 1), true};
  }
  return {p, {}, false};
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: tolower is undefined for the negative values a plain char above 127 may
    // have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool SameWord(std::string_view a, std::string_view b, Flavor f) {
  return f == Flavor::kWindows ? EqualFold(a, b) : a == b;
}

// The length leaves out the separator after the volume, so what remains of a full path is still
// rooted. For "\\host\share\dir", 16 characters less 3 for "dir" and 1 for the separator give 12.
// A nonzero result means the path has at least two characters, which IsAbs relies on.
size_t VolumeLen(std::string_view path, Flavor f) {
  if (f != Flavor::kWindows || path.size() < 2) return 0;
  char c = path[0];
  if (path[1] == ':' && std::isalpha(static_cast<unsigned char>(c))) return 2;
  if (!IsSep(path[0], f) || !IsSep(path[1], f)) return 0;
  // UNC (\\host\share) and DOS device paths (\\.\X, \\?\X, \\.\UNC\host\share).
  auto c1 = CutPath(path.substr(2), f);
  auto c2 = CutPath(c1.rest, f);
  if (!c2.found) return path.size();
  std::string_view rest = c2.rest;
  if (c1.part != "." && c1.part != "?") return path.size() - rest.size() - 1;
  // After "UNC" the host and share belong to the volume as well, so a later ".." cannot climb out
  // of the share.
  if (EqualFold(c2.part, "UNC")) {
    auto host = CutPath(rest, f);
    auto share = CutPath(host.rest, f);
    if (!share.found) return path.size();
    rest = share.rest;
  }
  return path.size() - rest.size() - 1;
}

std::string FromSlash(std::string s, Flavor f) {
  if (f == Flavor::kWindows) {
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

}  // namespace

char Separator(Flavor f) { return f == Flavor::kWindows ? '\\' : '/'; }
char ListSeparator(Flavor f) { return f == Flavor::kWindows ? ';' : ':'; }

std::string_view VolumeName(std::string_view path, Flavor f) { return path.substr(0, VolumeLen(path, f)); }

std::string Clean(std::string_view original, Flavor f) {
  const char sep = Separator(f);
  size_t vol_len = VolumeLen(original, f);
  std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    // A bare UNC volume stands as it is, while "C:" becomes "C:.", the current directory of that
    // drive.
    if (vol_len > 1 && IsSep(original[0], f) && IsSep(original[1], f)) return FromSlash(std::string(original), f);
    return std::string(original) + ".";
  }
  const bool rooted = IsSep(path[0], f);
  const size_t n = path.size();
  std::string out;
  // r reads path while out grows. dotdot is the length of out that a ".." may not cut into: the
  // root separator, or the ".." elements already written. In "a/../../b" the "a" is written and
  // removed, the second ".." finds nothing to remove and is written, setting dotdot to 2, and "b"
  // then gives "../b".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r], f)) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1], f))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2], f))) {
      // Reading path[r + 1] above stays in bounds because a "." at the very end was taken by the
      // previous branch.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !IsSep(out.back(), f)) out.pop_back();
        // The separator before the removed element goes too, so "a/b/.." leaves "a"; the dotdot
        // bound keeps the root in "/a/..".
        if (out.size() > dotdot && IsSep(out.back(), f)) out.pop_back();
      } else if (!rooted) {
        // Rooted paths do not come here, so "/.." ends as "/".
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      // "a/../c:" must not turn into the drive "c:".
      if (f == Flavor::kWindows && out.empty() && vol_len == 0 && r != 0) {
        // Just the coming element is scanned; "a/../c:" comes out as ".\c:".
        for (size_t i = r; i < n && !IsSep(path[i], f); i++) {
          if (path[i] == ':') {
            out += '.';
            out += sep;
            break;
          }
        }
      }
      for (; r < n && !IsSep(path[r], f); r++) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  return FromSlash(std::string(original.substr(0, vol_len)) + out, f);
}

std::string Join(const std::vector<std::string_view>& elems, Flavor f) {
  if (f == Flavor::kPosix) {
    std::string s;
    bool any = false;
    for (auto e : elems) {
      if (e.empty()) continue;
      if (any) s += '/';
      s += e;
      any = true;
    }
    return any ? Clean(s, f) : std::string();
  }
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    // The first non-empty element goes in unchanged, so it may bring a drive or UNC prefix. Later
    // ones lose leading separators after a separator: "\", "\host", "share" give "\host\share".
    if (b.empty()) {
    } else if (IsSep(last, f)) {
      // No UNC path out of elements that are not one.
      while (!e.empty() && IsSep(e[0], f)) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "a" stays relative to the drive's current directory.
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  return b.empty() ? std::string() : Clean(b, f);
}

bool IsAbs(std::string_view path, Flavor f) {
  if (f == Flavor::kPosix) return !path.empty() && path[0] == '/';
  size_t l = VolumeLen(path, f);
  if (l == 0) return false;
  // UNC and device paths are absolute even with nothing after the volume, whereas "C:a" fails
  // below for want of a separator.
  if (IsSep(path[0], f) && IsSep(path[1], f)) return true;
  path.remove_prefix(l);
  return !path.empty() && IsSep(path[0], f);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath, Flavor f) {
  const char sep = Separator(f);
  std::string_view base_vol = VolumeName(basepath, f), targ_vol = VolumeName(targpath, f);
  std::string base_s = Clean(basepath, f), targ_s = Clean(targpath, f);
  if (SameWord(targ_s, base_s, f)) return std::string(".");
  // Clean may turn the slashes of a volume but keeps its length, so sizes measured on the raw
  // texts still cut the cleaned ones.
  std::string_view base = std::string_view(base_s).substr(base_vol.size());
  std::string_view targ = std::string_view(targ_s).substr(targ_vol.size());
  static const std::string kSep(1, '\\');
  if (base == ".") {
    base = {};
  } else if (base.empty() && base_vol.size() > 2) {
    base = kSep;  // a UNC volume is rooted
  }
  auto fail = [&] {
    return Errorf("Rel: can't make %s relative to %s", std::string(targpath), std::string(basepath));
  };
  bool base_slashed = !base.empty() && base[0] == sep;
  bool targ_slashed = !targ.empty() && targ[0] == sep;
  if (base_slashed != targ_slashed || !SameWord(base_vol, targ_vol, f)) return fail();
  // b0 and t0 mark the first elements not yet matched, bi and ti their ends. For base "a/b/c" and
  // target "a/d" the loop matches "a" and stops with b0 and t0 at 2.
  size_t bl = base.size(), tl = targ.size(), b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != sep) bi++;
    while (ti < tl && targ[ti] != sep) ti++;
    if (!SameWord(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), f)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // The directory that ".." left has no known name, so there is no way back down: "../a" to "b"
  // fails, but "../a" to "../b" matches the ".." first and gives "../b".
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Elements of base remain: go up before going down.
    std::string out = "..";
    // One ".." stands for the first leftover element and one more for each separator after it:
    // "b/c" left over and "d" to reach give "../../d".
    for (size_t i = b0; i < bl; i++) {
      if (base[i] == sep) {
        out += sep;
        out += "..";
      }
    }
    if (t0 != tl) {
      out += sep;
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

bool IsReservedName(std::string_view name) {
  // The name before any extension, without trailing blanks, counts.
  size_t dot = name.find('.');
  // "NUL.tar.gz" and "COM1 .txt" are therefore reserved, while "COM10" is not, its digit part
  // being "10".
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (EqualFold(name, "CONIN$") || EqualFold(name, "CONOUT$")) return true;
  if (name.size() == 3) {
    return EqualFold(name, "CON") || EqualFold(name, "PRN") || EqualFold(name, "AUX") || EqualFold(name, "NUL");
  }
  if (name.size() >= 4 && (EqualFold(name.substr(0, 3), "COM") || EqualFold(name.substr(0, 3), "LPT"))) {
    std::string_view digit = name.substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    // Superscript one, two and three count as digits too.
    return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
  }
  return false;
}

bool IsLocal(std::string_view path, Flavor f) {
  if (path.empty() || IsAbs(path, f)) return false;
  if (f == Flavor::kWindows) {
    if (IsSep(path[0], f)) return false;                  // rooted on the current drive
    if (path.find(':') != std::string_view::npos) return false;  // drive-relative or stream names
  }
  bool dots = false;
  for (std::string_view p = path; !p.empty();) {
    auto c = CutPath(p, f);
    if (c.part == "." || c.part == "..") dots = true;
    // Elements are tested before cleaning, so "NUL\..\a" is refused although it cleans to "a".
    if (f == Flavor::kWindows && IsReservedName(c.part)) return false;
    if (!c.found) break;
    p = c.rest;
  }
  std::string cleaned = dots ? Clean(path, f) : std::string(path);
  if (cleaned == "..") return false;
  // With the separator in the prefix, a file named "..a" still counts as local.
  std::string up = std::string("..") + Separator(f);
  return cleaned.compare(0, up.size(), up) != 0;
}

std::vector<std::string> SplitList(std::string_view list, Flavor f) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  const char ls = ListSeparator(f);
  if (f == Flavor::kPosix) {
    size_t start = 0;
    // i runs up to list.size() so that the last element is flushed too; "a::b" keeps its empty
    // middle element.
    for (size_t i = 0; i <= list.size(); i++) {
      if (i == list.size() || list[i] == ls) {
        out.emplace_back(list.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  bool quoted = false;
  std::string cur;
  for (char c : list) {
    // A quote may open or close anywhere in an element, and one left open runs to the end of the
    // list.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ls && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::string SlashClean(std::string_view path) { return Clean(path, Flavor::kPosix); }
std::string SlashJoin(const std::vector<std::string_view>& elems) { return Join(elems, Flavor::kPosix); }

}  // namespace engine::constant::filepath
