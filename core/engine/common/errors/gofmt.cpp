/*
 * Turns printf-like formats and kind-tagged arguments into text. Format scans the string, parses
 * each directive into a Spec, lets WriteValue render one argument into a separate body by kind and
 * verb, and has Pad fit that body to the width. A format that does not match its arguments does
 * not fail the call; the result carries a marker such as "%!d(MISSING)" instead. FormatDuration
 * and Quote serve WriteValue and can also be called directly, as can the RFC 3339 functions.
 */
#include "core/engine/common/errors/gofmt.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/utf8/utf8.h"

namespace engine {
namespace {

// Writes the fraction of v / 10^prec without trailing zeros; returns the integer part.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits come out lowest first and are stored only from the first nonzero one on, which drops
  // the trailing zeros. For v = 1050 and prec = 3, the 0 is skipped, then 5 and 0 are kept and
  // written in reverse as ".05", and 1 is returned. A fraction of zero writes nothing, not even
  // the point.
  char digits[24];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits[n++] = static_cast<char>('0' + d);
    v /= 10;
  }
  if (print) {
    out += '.';
    for (int i = n - 1; i >= 0; i--) out += digits[i];
  }
  return v;
}

void AppendUint(std::string& out, uint64_t v, int base = 10, bool upper = false) {
  // Base 2 is the longest case: 64 digits for a 64-bit value. to_chars adds no terminator, so
  // r.ptr marks the end.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  if (upper) {
    for (char* p = buf; p < r.ptr; ++p)
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
  }
  out.append(buf, r.ptr);
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper, bool sharp, bool space) {
  static const char* lower = "0123456789abcdef";
  static const char* upperd = "0123456789ABCDEF";
  const char* d = upper ? upperd : lower;
  for (size_t i = 0; i < s.size(); i++) {
    if (space && i > 0) out += ' ';
    // With both flags each byte gets its own prefix, as in "0x68 0x69"; with sharp alone there is
    // one in front, as in "0x6869".
    if (sharp && (space || i == 0)) out += upper ? "0X" : "0x";
    // Through a signed char, bytes from 0x80 up would be negative and index outside the digit
    // table.
    auto c = static_cast<unsigned char>(s[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
}

using common::utf8::AppendRune;
using common::utf8::DecodeRune;

void AppendFloat(std::string& out, double f, char verb, int prec, bool plus) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-Inf" : (plus ? "+Inf" : "+Inf");
    return;
  }
  if (plus && !std::signbit(f)) out += '+';
  char buf[400];
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && prec < 0)) {
    // Shortest representation; the %e form when the exponent is < -4 or >= 6, as %v has it.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    auto epos = sci.find('e');
    // The exponent is read from text such as "1e+06". The copy into a std::string supplies the
    // terminator atoi needs, and atoi accepts the leading plus.
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int limit = 6;
    if (exp < -4 || exp >= limit) {
      out.append(sci.substr(0, epos));
      out += 'e';
      out += exp < 0 ? '-' : '+';
      int a = std::abs(exp);
      // The exponent has at least two digits: 1000000 prints as "1e+06", while 123456 has exponent
      // 5 and prints as "123456".
      if (a < 10) out += '0';
      AppendUint(out, static_cast<uint64_t>(a));
    } else {
      auto r2 = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
      out.append(buf, r2.ptr);
    }
    return;
  }
  char spec[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
  int n = std::snprintf(buf, sizeof buf, spec, prec < 0 ? 6 : prec, f);
  // snprintf returns the length it wanted to write, which can exceed the buffer, so the count is
  // capped at what is there.
  if (n > 0) out.append(buf, std::min<size_t>(n, sizeof buf - 1));
}

struct Spec {
  bool sharp = false, plus = false, minus = false, space = false, zero = false;
  // -1 means not given. For the precision this differs from 0, which is a real request.
  int width = -1, prec = -1;
};

void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  // A missing width is -1, so pad is negative and the body goes out unchanged.
  int pad = sp.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out += body;
    return;
  }
  if (sp.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -42 at width 5 with the zero flag gives "-0042".
    // The minus flag is tested earlier and wins over zero.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(pad, '0');
    out.append(body, sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

// Takes sign and magnitude separately, so the lowest int64_t, whose magnitude does not fit the
// signed type, needs no special case.
void FormatInt(std::string& body, bool neg, uint64_t mag, char verb, const Spec& sp) {
  if (neg)
    body += '-';
  else if (sp.plus)
    body += '+';
  else if (sp.space)
    body += ' ';
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'x': base = 16; if (sp.sharp) body += "0x"; break;
    case 'X': base = 16; upper = true; if (sp.sharp) body += "0X"; break;
    case 'o': base = 8; if (sp.sharp && mag != 0) body += '0'; break;
    case 'O': base = 8; body += "0o"; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits;
  AppendUint(digits, mag, base, upper);
  // Precision is a minimum digit count that excludes sign and prefix: -42 with precision 5 gives
  // "-00042". With precision 0, the value 0 prints no digits.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) body.append(sp.prec - digits.size(), '0');
  if (!(sp.prec == 0 && mag == 0)) body += digits;
}

std::string GoTime(int64_t ns) {
  SystemTime t{std::chrono::duration_cast<SystemTime::duration>(Duration(ns))};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  int64_t frac = ns % 1000000000;
  // The remainder of a negative time is negative. Borrowing one second makes the fraction count
  // forward from the earlier second.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string s = buf;
  // The added 1000000000 lands in the integer part, which is discarded here, so only the nine
  // fraction digits matter.
  FmtFrac(s, static_cast<uint64_t>(frac) + 1000000000ull, 9);
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  s += buf;
  return s;
}

void WriteValue(std::string& body, const fmtdetail::Arg& a, char verb, const Spec& sp) {
  using fmtdetail::Arg;
  switch (a.kind) {
    case Arg::kBool:
      body += a.b ? "true" : "false";
      return;
    case Arg::kInt:
    case Arg::kUint: {
      bool neg = a.kind == Arg::kInt && a.i < 0;
      // Negating after the cast to unsigned is well defined even for the lowest int64_t, where
      // -a.i would overflow.
      uint64_t mag = a.kind == Arg::kUint ? a.u : neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
      if (verb == 'c') {
        AppendRune(body, static_cast<uint32_t>(mag));
      } else if (verb == 'q') {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(mag));
        body += '\'';
        body += r == "'" ? "\\'" : r;
        body += '\'';
      } else if (verb == 'U') {
        body += "U+";
        std::string h;
        AppendUint(h, mag, 16, true);
        // At least four hex digits are shown: 0x41 gives "U+0041", while 0x1F600 keeps its five.
        if (h.size() < 4) body.append(4 - h.size(), '0');
        body += h;
      } else if (verb == 'f' || verb == 'e' || verb == 'g') {
        AppendFloat(body, neg ? -static_cast<double>(mag) : static_cast<double>(mag), verb, sp.prec, sp.plus);
      } else {
        FormatInt(body, neg, mag, verb, sp);
      }
      return;
    }
    case Arg::kFloat:
      // Floats under %s or %d fall back to the shortest form used by %v.
      AppendFloat(body, a.f, verb == 's' || verb == 'd' ? 'v' : verb, sp.prec, sp.plus);
      return;
    case Arg::kString:
    case Arg::kBytes: {
      std::string_view s = a.s;
      if (verb == 'x' || verb == 'X') {
        AppendHexBytes(body, s, verb == 'X', sp.sharp, sp.space);
      } else if (verb == 'q') {
        body += Quote(s);
      } else if (a.kind == Arg::kBytes && verb == 'v') {
        body += '[';
        // Under %v bytes print as decimal numbers, so the two bytes of "hi" give "[104 105]".
        for (size_t i = 0; i < s.size(); i++) {
          if (i) body += ' ';
          AppendUint(body, static_cast<unsigned char>(s[i]));
        }
        body += ']';
      } else {
        // For text the precision is a maximum in runes, not bytes, so a multi-byte character is
        // never cut in half: "héllo" with precision 2 keeps "hé", three bytes. A byte that does
        // not decode counts as one rune, which also keeps the loop moving.
        if (sp.prec >= 0) {
          size_t i = 0;
          int runes = 0;
          while (i < s.size() && runes < sp.prec) {
            uint32_t r;
            size_t n = DecodeRune(s, i, &r);
            i += n ? n : 1;
            runes++;
          }
          s = s.substr(0, i);
        }
        body += s;
      }
      return;
    }
    case Arg::kError: {
      const auto& e = *static_cast<const Error*>(a.ptr);
      // Tested ahead of the verb, so an empty Error prints <nil> without quotes even under %q.
      if (!e) {
        body += "<nil>";
      } else if (verb == 'q') {
        body += Quote(e.Message());
      } else {
        body += e.Message();
      }
      return;
    }
    case Arg::kDuration:
      // %d shows the raw nanosecond count; other verbs give the readable form.
      if (verb == 'd') {
        FormatInt(body, a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), verb, sp);
      } else {
        body += FormatDuration(Duration(a.i));
      }
      return;
    case Arg::kTime:
      body += GoTime(a.i);
      return;
    case Arg::kCustom:
    case Arg::kList:
      if (verb == 'q') {
        // The writer only appends, so its text is collected first and then quoted as a whole.
        std::string tmp;
        a.write(a.ptr, tmp, 's', false);
        body += Quote(tmp);
      } else {
        a.write(a.ptr, body, verb, sp.sharp);
      }
      return;
    case Arg::kPointer:
      // A null pointer is <nil> only under %v; with %p it prints as 0x0.
      if (a.u == 0 && verb == 'v') {
        body += "<nil>";
      } else {
        body += "0x";
        AppendUint(body, a.u, 16);
      }
      return;
  }
}

}  // namespace

std::string FormatDuration(Duration dur) {
  int64_t d = dur.count();
  // Without this exit, zero would reach the smallest unit and print as "0ns".
  if (d == 0) return "0s";
  bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string tail;
  // Below one second a single unit with a fraction is used: 1500 ns becomes "1.5µs" and 300000000
  // ns becomes "300ms".
  if (u < 1000000000ull) {
    if (u < 1000) {
      AppendUint(tail, u);
      tail += "ns";
    } else if (u < 1000000) {
      std::string frac;
      uint64_t whole = FmtFrac(frac, u, 3);
      AppendUint(tail, whole);
      tail += frac;
      tail += "\xC2\xB5s";
    } else {
      std::string frac;
      uint64_t whole = FmtFrac(frac, u, 6);
      AppendUint(tail, whole);
      tail += frac;
      tail += "ms";
    }
  } else {
    std::string frac;
    // Splits off the fraction and leaves whole seconds in u, so 1500000000 ns gives ".5" and 1.
    u = FmtFrac(frac, u, 9);
    std::string secs;
    AppendUint(secs, u % 60);
    tail = secs + frac + "s";
    // Larger units are put in front only when nonzero, but the smaller ones after them stay: 3600
    // s ends as "1h0m0s". Hours are the largest unit and have no upper bound.
    u /= 60;
    if (u > 0) {
      std::string m;
      AppendUint(m, u % 60);
      tail = m + "m" + tail;
      u /= 60;
      if (u > 0) {
        std::string h;
        AppendUint(h, u);
        tail = h + "h" + tail;
      }
    }
  }
  return neg ? "-" + tail : tail;
}

static std::string FormatRFC3339Impl(SystemTime t, bool utc, bool nano) {
  int64_t ns = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -500000000 ns becomes
  // second -1 plus 500000000 ns, which is 23:59:59.5 in UTC.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc)
    gmtime_r(&tt, &tm);
  else
    localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  if (nano) FmtFrac(s, static_cast<uint64_t>(frac) + 1000000000ull, 9);
  long off = utc ? 0 : tm.tm_gmtoff;
  // A local zone with no offset also prints as "Z".
  if (off == 0) {
    s += 'Z';
  } else {
    s += off < 0 ? '-' : '+';
    // The sign is already written, so the offset is split as a positive number of minutes: 19800 s
    // is 330 minutes, giving "+05:30".
    long a = std::labs(off) / 60;
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", a / 60, a % 60);
    s += buf;
  }
  return s;
}

std::string FormatRFC3339Nano(SystemTime t, bool utc) { return FormatRFC3339Impl(t, utc, true); }
// The fraction is dropped, not rounded, so the text names the second in which the time falls.
std::string FormatRFC3339(SystemTime t, bool utc) { return FormatRFC3339Impl(t, utc, false); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t r;
      size_t n = DecodeRune(s, i, &r);
      // A length of 0 marks a byte that does not decode. It is escaped alone and decoding resumes
      // at the next byte, so one bad byte does not hide valid text after it.
      if (n == 0) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        i++;
      } else if (r < 0xA0 || r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) {
        char buf[12];
        std::snprintf(buf, sizeof buf, r > 0xFFFF ? "\\U%08x" : "\\u%04x", r);
        out += buf;
        i += n;
      } else {
        // Printable non-ASCII text is copied as its original bytes, not escaped.
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

namespace fmtdetail {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates the result with malloc, hence the free below, which also accepts
  // null. If demangling fails, the raw name is used.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string s = status == 0 && d ? d : t.name();
  std::free(d);
  return s;
}

void WriteArg(std::string& out, const Arg& a, char verb, bool sharp) {
  Spec sp;
  sp.sharp = sharp;
  WriteValue(out, a, verb, sp);
}

std::string Format(std::string_view f, std::span<const Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  // Only an estimate to save reallocations; the string still grows when needed.
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      // Copies the whole run up to the next percent sign at once.
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '#') sp.sharp = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '-') sp.minus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else break;
    }
    // Reads a width or precision, either as digits or, for '*', from the next argument. An
    // argument that is not an integer is left in place for the verb, and dst keeps its old value.
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && (args[argi].kind == Arg::kInt || args[argi].kind == Arg::kUint)) {
          dst = static_cast<int>(args[argi].kind == Arg::kInt ? args[argi].i : static_cast<int64_t>(args[argi].u));
          argi++;
        }
        return;
      }
      // -1 survives when there are no digits, so the caller can tell "absent" from 0.
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') v = (v < 0 ? 0 : v * 10) + (f[i++] - '0');
      dst = v;
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      number(sp.prec);
      // A point without digits means precision 0, as in "%.f".
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // "%%" uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The scan goes on after the marker, so the rest of the message is still written.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    std::string body;
    if (verb == 'T') {
      body = a.type ? TypeName(*a.type) : "<nil>";
    } else {
      if (verb == 'w') {
        // Only Error arguments are collected. Any other argument under %w is just printed, in the
        // same form as %v.
        if (wrapped && a.kind == Arg::kError) wrapped->push_back(*static_cast<const Error*>(a.ptr));
        verb = 'v';
      }
      WriteValue(body, a, verb, sp);
    }
    // Zero padding depends on the argument's kind, not the verb: "%05s" with the string "ab" is
    // padded with spaces.
    bool numeric = a.kind == Arg::kInt || a.kind == Arg::kUint || a.kind == Arg::kFloat;
    Pad(out, body, sp, numeric);
  }
  // Leftover arguments are listed with type and value: the format "x" with the int 1 gives
  // "x%!(EXTRA int=1)". This also runs after the scan stopped at a missing verb.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].type ? TypeName(*args[k].type) : "?";
      out += '=';
      WriteValue(out, args[k], 'v', Spec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace engine
