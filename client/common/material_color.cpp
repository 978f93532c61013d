/*
 * Derives a full set of named interface colours from one seed colour. The seed is measured as hue,
 * chroma and tone (L*), makeScheme turns that into six palettes according to the variant, and
 * roleTone works out the tone of a role after first settling the tone of the ground it sits on.
 * The palette then asks solveHct for the sRGB colour of that tone and caches it.
 * generateMaterialColors runs this for the entries of roleTable, and toColorScheme copies the
 * result into the application's scheme. Viewing conditions, solver planes and the role table are
 * built once, on first use.
 */
#include "client/common/material_color.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <vector>

namespace zup::common {
namespace material_detail {

constexpr double kPi = std::numbers::pi;

// fmod keeps the sign of its input, so a negative remainder is lifted by one turn: -50 gives 310.
double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  if (degrees < 0) degrees += 360.0;
  return degrees;
}
// The result is 0 to 359, which lets Temperature use it directly as an index into its hue tables.
int sanitizeDegreesInt(int degrees) {
  degrees %= 360;
  if (degrees < 0) degrees += 360;
  return degrees;
}
// Puts the sign back after a power was taken of the absolute value; zero stays zero.
double signum(double v) { return v < 0 ? -1.0 : v > 0 ? 1.0 : 0.0; }
double lerpD(double a, double b, double t) { return (1.0 - t) * a + t * b; }

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// sRGB <-> linear RGB (0..100) and the CIE conversions of the standard observer under D65.
constexpr Mat3 kSrgbToXyz = {{{0.41233895, 0.35762064, 0.18051042},
                              {0.2126, 0.7152, 0.0722},
                              {0.01932141, 0.11916382, 0.95034478}}};
// This must stay the inverse of kSrgbToXyz; if one matrix changes alone, a colour no longer
// survives the trip to XYZ and back.
constexpr Mat3 kXyzToSrgb = {{{3.2413774792388685, -1.5376652402851851, -0.49885366846268053},
                              {-0.9691452513005321, 1.8758853451067872, 0.04156585616912061},
                              {0.05562093689691305, -0.20395524564742123, 1.0571799111220335}}};
// Scaled so that Y is 100, the same scale as the linear RGB values.
constexpr Vec3 kWhiteD65 = {95.047, 100.0, 108.883};

// The result is opaque. Channels are masked and not clamped, so 256 would wrap to 0; callers pass
// values already limited to 0..255.
std::uint32_t argbFromRgb(int r, int g, int b) {
  return 0xff000000u | (static_cast<std::uint32_t>(r & 255) << 16) | (static_cast<std::uint32_t>(g & 255) << 8) |
         static_cast<std::uint32_t>(b & 255);
}
int redOf(std::uint32_t argb) { return (argb >> 16) & 255; }
int greenOf(std::uint32_t argb) { return (argb >> 8) & 255; }
int blueOf(std::uint32_t argb) { return argb & 255; }

// Maps 0..255 to 0..100. Dark steps use the straight part of the curve: 10 is 0.039 after
// normalising and gives about 0.30, while 255 gives 100.
double linearized(int component) {
  double normalized = component / 255.0;
  if (normalized <= 0.040449936) return normalized / 12.92 * 100.0;
  return std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}
// Goes back to an 8-bit channel. Negative input takes the straight branch, so no power of a
// negative number is formed, and the clamp then makes it 0; values beyond 100 end at 255.
int delinearized(double component) {
  double normalized = component / 100.0;
  double value = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return std::clamp(static_cast<int>(std::round(value * 255.0)), 0, 255);
}

// A cube root above the threshold and a straight line below it. At zero the line gives 16/116,
// which is what makes lstarFromY(0) come out as 0.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}
double labInvF(double ft) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  double ft3 = ft * ft * ft;
  // Compares the cube with the same threshold as labF, so a value returns through the branch it
  // came from.
  return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}
// For example, L* 50 gives a luminance of about 18.4 on the 0..100 scale.
double yFromLstar(double lstar) { return 100.0 * labInvF((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }

Vec3 xyzFromArgb(std::uint32_t argb) {
  return mul(kSrgbToXyz, {linearized(redOf(argb)), linearized(greenOf(argb)), linearized(blueOf(argb))});
}
std::uint32_t argbFromXyz(const Vec3& xyz) {
  Vec3 lin = mul(kXyzToSrgb, xyz);
  return argbFromRgb(delinearized(lin[0]), delinearized(lin[1]), delinearized(lin[2]));
}
// Equal channels give the grey of this tone. Tones outside 0..100 end as black or white through
// the clamp in delinearized.
std::uint32_t argbFromLstar(double lstar) {
  int c = delinearized(yFromLstar(lstar));
  return argbFromRgb(c, c, c);
}
Vec3 labFromArgb(std::uint32_t argb) {
  Vec3 xyz = xyzFromArgb(argb);
  // Dividing by the white point makes the three terms equal for white, so its two colour
  // coordinates come out near zero.
  double fx = labF(xyz[0] / kWhiteD65[0]), fy = labF(xyz[1] / kWhiteD65[1]), fz = labF(xyz[2] / kWhiteD65[2]);
  return {116.0 * fy - 16, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// CAM16 under the standard viewing conditions: D65 white, a background of L* 50, an average
// surround and the adapting luminance of a 200 lux room.
struct ViewingConditions {
  // The parts of the colour model that depend on the surroundings and not on the colour.
  // makeViewingConditions fills them by position, so the field order must match its return list.
  double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
  Vec3 rgbD;
};
constexpr Mat3 kXyzToCam16Rgb = {{{0.401288, 0.650173, -0.051461},
                                  {-0.250268, 1.204414, 0.045854},
                                  {-0.002079, 0.048952, 0.953127}}};

// The background tone is the one thing that varies between calls; luminance and surround are
// fixed. albersTone relies on this to compare one colour on different grounds.
ViewingConditions makeViewingConditions(double backgroundLstar) {
  const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
  const double surround = 2.0;
  // A background of 0 would make n zero and nbb infinite.
  backgroundLstar = std::max(0.1, backgroundLstar);
  Vec3 w = mul(kXyzToCam16Rgb, kWhiteD65);
  double f = 0.8 + surround / 10.0;
  // With surround 2.0, f is 1.0 and c becomes 0.69.
  double c = f >= 0.9 ? lerpD(0.59, 0.69, (f - 0.9) * 10.0) : lerpD(0.525, 0.59, (f - 0.8) * 10.0);
  double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
  // The share of adaptation to the white must stay between none and complete.
  d = std::clamp(d, 0.0, 1.0);
  // Blends between leaving a channel alone (d = 0) and scaling it so that the white reads 100 (d =
  // 1).
  Vec3 rgbD = {d * (100.0 / w[0]) + 1.0 - d, d * (100.0 / w[1]) + 1.0 - d, d * (100.0 / w[2]) + 1.0 - d};
  double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  double k4 = k * k * k * k, k4F = 1.0 - k4;
  double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  double n = yFromLstar(backgroundLstar) / kWhiteD65[1];
  double z = 1.48 + std::sqrt(n);
  double nbb = 0.725 / std::pow(n, 0.2);
  Vec3 rgbA;
  for (int i = 0; i < 3; ++i) {
    // The same compression as in cam16FromXyz, applied to the white. The two must agree for white
    // to come out with j = 100.
    double factor = std::pow(fl * rgbD[i] * w[i] / 100.0, 0.42);
    rgbA[i] = 400.0 * factor / (factor + 27.13);
  }
  double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  // ncb takes the same value as nbb, and nc takes f.
  return {n, aw, nbb, nbb, c, f, fl, std::pow(fl, 0.25), z, rgbD};
}
// The standard conditions, shared by measuring and solving. The two solver matrices below carry
// the adaptation factors of exactly these conditions, so changing the 50 here means recomputing
// them as well.
const ViewingConditions& vc() {
  static const ViewingConditions conditions = makeViewingConditions(50.0);
  return conditions;
}

// Hue is in degrees from 0 to 360; j is the lightness, with the white at 100.
struct Cam16 {
  double hue, chroma, j;
};
// Measures a colour: adapted and compressed channel responses first, then hue from two opponent
// signals, j from the response relative to white, and chroma from the strength of the opponent
// signals. xyzInViewingConditions undoes these steps, so a formula changed here must change there
// too.
Cam16 cam16FromXyz(const Vec3& xyz, const ViewingConditions& v) {
  Vec3 rgbC = mul(kXyzToCam16Rgb, xyz);
  Vec3 rgbA;
  for (int i = 0; i < 3; ++i) {
    double dd = v.rgbD[i] * rgbC[i];
    // A channel can be negative, and a fractional power of a negative number is NaN, so the power
    // takes the magnitude and the sign is multiplied back.
    double af = std::pow(v.fl * std::fabs(dd) / 100.0, 0.42);
    rgbA[i] = signum(dd) * 400.0 * af / (af + 27.13);
  }
  double a = (11.0 * rgbA[0] + -12.0 * rgbA[1] + rgbA[2]) / 11.0;
  double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
  double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
  double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;
  double degrees = std::atan2(b, a) * 180.0 / kPi;
  // atan2 gives -180 to 180, so negative angles are moved up by a turn.
  double hue = degrees < 0 ? degrees + 360.0 : degrees >= 360 ? degrees - 360.0 : degrees;
  double ac = p2 * v.nbb;
  double j = 100.0 * std::pow(ac / v.aw, v.c * v.z);
  // The extra turn leaves the cosine below unchanged, which is why the inverse can use the plain
  // hue.
  double huePrime = hue < 20.14 ? hue + 360 : hue;
  double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  double p1 = 50000.0 / 13.0 * eHue * v.nc * v.ncb;
  // The constant in the divisor keeps black, whose responses are zero, from dividing zero by zero.
  double t = p1 * std::hypot(a, b) / (u + 0.305);
  double alpha = std::pow(1.64 - std::pow(0.29, v.n), 0.73) * std::pow(t, 0.9);
  return {hue, alpha * std::sqrt(j / 100.0), j};
}
Cam16 cam16FromArgb(std::uint32_t argb) { return cam16FromXyz(xyzFromArgb(argb), vc()); }

// The XYZ that shows the CAM16 appearance (j, chroma, hue) under other viewing conditions.
Vec3 xyzInViewingConditions(const Cam16& cam, const ViewingConditions& v) {
  // Black has j = 0 and would divide by zero; it is treated like a grey, with alpha 0, which makes
  // a and b below zero.
  double alpha = cam.chroma == 0.0 || cam.j == 0.0 ? 0.0 : cam.chroma / std::sqrt(cam.j / 100.0);
  double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, v.n), 0.73), 1.0 / 0.9);
  double hRad = cam.hue * kPi / 180.0;
  double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
  // Solves the j formula of cam16FromXyz for the achromatic response.
  double ac = v.aw * std::pow(cam.j / 100.0, 1.0 / v.c / v.z);
  double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
  double p2 = ac / v.nbb;
  double hSin = std::sin(hRad), hCos = std::cos(hRad);
  // Finds how long the opponent vector must be for the wanted t. Hue fixes its direction, so a and
  // b follow from the cosine and sine.
  double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  double a = gamma * hCos, b = gamma * hSin;
  double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
  double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
  double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
  // Reverses the response compression for one channel, then divides out fl and that channel's
  // adaptation factor. The maximum with zero keeps a response beyond 400 from giving a negative
  // base and so NaN.
  auto unadapt = [&](double adapted, int i) {
    double base = std::max(0.0, 27.13 * std::fabs(adapted) / (400.0 - std::fabs(adapted)));
    return signum(adapted) * (100.0 / v.fl) * std::pow(base, 1.0 / 0.42) / v.rgbD[i];
  };
  double rF = unadapt(rA, 0), gF = unadapt(gA, 1), bF = unadapt(bA, 2);
  // These factors are the inverse of kXyzToCam16Rgb.
  return {1.86206786 * rF - 1.01125463 * gF + 0.14918677 * bF, 0.38752654 * rF + 0.62144744 * gF - 0.00897398 * bF,
          -0.01584150 * rF - 0.03412294 * gF + 1.04996444 * bF};
}

// The solver: for a hue, chroma and L*, the sRGB colour of exactly that L* with that hue
// and the chroma, or the most chromatic colour of that hue and L* in the gamut.
constexpr Mat3 kScaledDiscountFromLinrgb = {{{0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
                                             {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
                                             {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076}}};
// Inverse of the matrix above. Both already include the white adaptation and fl of vc(), which is
// why the solver's compression steps do not apply them.
constexpr Mat3 kLinrgbFromScaledDiscount = {{{1373.2198709594231, -1100.4251190754821, -7.278681089101213},
                                             {-271.815969077903, 559.6580465940733, -32.46047482791194},
                                             {1.9622899599665666, -57.173814538844006, 308.7233197812385}}};
// The luminance weights of linear RGB. A fixed tone therefore is a plane through the RGB cube, and
// the boundary search works on the polygon where the two meet.
constexpr Vec3 kYFromLinrgb = {0.2126, 0.7152, 0.0722};

// The linear values half-way between consecutive 8-bit sRGB steps.
const std::array<double, 255>& criticalPlanes() {
  static const std::array<double, 255> planes = [] {
    std::array<double, 255> out{};
    for (int i = 0; i < 255; ++i) {
      // Plane i lies where the 8-bit value changes from i to i + 1, so indexes run from 0 to 254.
      double normalized = (i + 0.5) / 255.0;
      out[i] = (normalized <= 0.040449936 ? normalized / 12.92 : std::pow((normalized + 0.055) / 1.055, 2.4)) * 100.0;
    }
    return out;
  }();
  return planes;
}

// The four added turns make the difference of two angles positive before fmod, so the result is
// the distance going upwards from one to the other.
double sanitizeRadians(double angle) { return std::fmod(angle + kPi * 8, kPi * 2); }
// The fractional 8-bit value, without rounding or clamping; bisectToLimit needs the fraction to
// find the neighbouring planes.
double trueDelinearized(double component) {
  double normalized = component / 100.0;
  double value = normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return value * 255.0;
}
// The compression of cam16FromXyz without fl and the adaptation factors, which the matrix has
// applied.
double chromaticAdaptation(double component) {
  double af = std::pow(std::fabs(component), 0.42);
  return signum(component) * 400.0 * af / (af + 27.13);
}
// Hue in radians from -pi to pi. It skips j and chroma because the searches below compare hues
// only.
double hueOf(const Vec3& linrgb) {
  Vec3 sd = mul(kScaledDiscountFromLinrgb, linrgb);
  double rA = chromaticAdaptation(sd[0]), gA = chromaticAdaptation(sd[1]), bA = chromaticAdaptation(sd[2]);
  double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  double b = (rA + gA - 2.0 * bA) / 9.0;
  return std::atan2(b, a);
}
// Whether b is met before c when turning upwards from a. In degrees, from 350 the hue 10 is 20
// away and 30 is 40 away, so the order holds across zero.
bool areInCyclicOrder(double a, double b, double c) {
  return sanitizeRadians(b - a) < sanitizeRadians(c - a);
}
// The fraction of the way at which mid lies. Source and target must differ; bisectToLimit skips
// axes on which they are equal.
double intercept(double source, double mid, double target) { return (mid - source) / (target - source); }
Vec3 lerpPoint(const Vec3& s, double t, const Vec3& e) {
  return {s[0] + (e[0] - s[0]) * t, s[1] + (e[1] - s[1]) * t, s[2] + (e[2] - s[2]) * t};
}
// The point of the segment at which one axis has the given value: from 0 to 100 on that axis, 25
// is a quarter of the way on the other axes too.
Vec3 setCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis) {
  return lerpPoint(source, intercept(source[axis], coordinate, target[axis]), target);
}
bool isBounded(double x) { return 0.0 <= x && x <= 100.0; }

// The n-th point (0..11) where the plane of luminance y meets an edge of the RGB cube, or
// (-1, -1, -1) when that edge misses it.
Vec3 nthVertex(double y, int n) {
  double kR = kYFromLinrgb[0], kG = kYFromLinrgb[1], kB = kYFromLinrgb[2];
  // The remainder of n picks one of the four 0-or-100 pairs for two channels, and the group of
  // four picks the channel that is solved from the luminance. For y = 50 and n = 4, blue and red
  // are 0 and green is 50 / 0.7152, about 69.9: a hit.
  double coordA = n % 4 <= 1 ? 0.0 : 100.0;
  double coordB = n % 2 == 0 ? 0.0 : 100.0;
  if (n < 4) {
    double g = coordA, b = coordB, r = (y - g * kG - b * kB) / kR;
    if (isBounded(r)) return {r, g, b};
  } else if (n < 8) {
    double b = coordA, r = coordB, g = (y - r * kR - b * kB) / kG;
    if (isBounded(g)) return {r, g, b};
  } else {
    double r = coordA, g = coordB, b = (y - r * kR - g * kG) / kB;
    if (isBounded(b)) return {r, g, b};
  }
  return {-1.0, -1.0, -1.0};
}

// Finds the edge of the luminance polygon whose two ends enclose the target hue. Both ends start
// at the first vertex found, so the range is the full circle, and later vertices that fall inside
// the range narrow it.
std::array<Vec3, 2> bisectToSegment(double y, double targetHue) {
  Vec3 left = {-1, -1, -1}, right = left;
  double leftHue = 0, rightHue = 0;
  bool initialized = false, uncut = true;
  for (int n = 0; n < 12; ++n) {
    Vec3 mid = nthVertex(y, n);
    // A negative red marks an edge that the plane misses; real vertices have no negative
    // coordinate.
    if (mid[0] < 0) continue;
    double midHue = hueOf(mid);
    if (!initialized) {
      left = right = mid;
      leftHue = rightHue = midHue;
      initialized = true;
      continue;
    }
    // While both ends are the same vertex the order test cannot succeed, so uncut lets the first
    // cut through.
    if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
      uncut = false;
      // Keeps the part that holds the target. With both ends at 40 degrees, a vertex at 200 and a
      // target of 100, the right end moves to 200.
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rightHue = midHue;
      } else {
        left = mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

// Finds the gamut boundary colour for a hue and luminance. The enclosing edge is cut axis by axis
// at the planes where an 8-bit channel changes, until its ends are within neighbouring planes,
// because a finer search would hardly change the rounded colour.
Vec3 bisectToLimit(double y, double targetHue) {
  auto segment = bisectToSegment(y, targetHue);
  Vec3 left = segment[0], right = segment[1];
  double leftHue = hueOf(left);
  const auto& planes = criticalPlanes();
  for (int axis = 0; axis < 3; ++axis) {
    // A segment flat on this axis crosses no plane, and intercept would divide by zero.
    if (left[axis] == right[axis]) continue;
    int lPlane, rPlane;
    // The plane numbers are rounded outwards, to the plane at or beyond each end. A segment from 0
    // to 100 gets -1 and 255, numbers without an entry in the table.
    if (left[axis] < right[axis]) {
      lPlane = static_cast<int>(std::floor(trueDelinearized(left[axis]) - 0.5));
      rPlane = static_cast<int>(std::ceil(trueDelinearized(right[axis]) - 0.5));
    } else {
      lPlane = static_cast<int>(std::ceil(trueDelinearized(left[axis]) - 0.5));
      rPlane = static_cast<int>(std::floor(trueDelinearized(right[axis]) - 0.5));
    }
    // The span is at most 256 planes, so eight halvings bring it down to one. The middle lies
    // strictly between the ends while they are more than one apart, which keeps mPlane within
    // 0..254.
    for (int i = 0; i < 8 && std::abs(rPlane - lPlane) > 1; ++i) {
      int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
      // The cut moves the whole point, so the other two axes narrow along with this one.
      Vec3 mid = setCoordinate(left, planes[mPlane], right, axis);
      double midHue = hueOf(mid);
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        // leftHue must follow left, since the next order test measures from it.
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

// Reverses chromaticAdaptation, with the same floor at zero against a negative base.
double inverseChromaticAdaptation(double adapted) {
  double abs = std::fabs(adapted);
  double base = std::max(0.0, 27.13 * abs / (400.0 - abs));
  return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

std::uint32_t argbFromLinrgb(const Vec3& linrgb) {
  return argbFromRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}

// Newton steps on J for the exact answer; 0 when the colour lies outside the gamut.
std::uint32_t findResultByJ(double hueRadians, double chroma, double y) {
  const ViewingConditions& v = vc();
  // A starting guess from the luminance: 18.4 gives about 47. The loop corrects it.
  double j = std::sqrt(y) * 11.0;
  // These terms depend on hue and viewing conditions but not on j, so they are computed once
  // before the loop.
  double tInnerCoeff = 1.0 / std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
  double hSin = std::sin(hueRadians), hCos = std::cos(hueRadians);
  for (int round = 0; round < 5; ++round) {
    double jNormalized = j / 100.0;
    double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
    double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
    double ac = v.aw * std::pow(jNormalized, 1.0 / v.c / v.z);
    double p2 = ac / v.nbb;
    double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
    double a = gamma * hCos, b = gamma * hSin;
    double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    // From here the trial colour is in linear RGB, where its luminance can be compared with the
    // wanted one.
    Vec3 linrgb = mul(kLinrgbFromScaledDiscount, {inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA),
                                                  inverseChromaticAdaptation(bA)});
    // 0 can serve as the failure value because argbFromRgb sets the alpha bits of a real colour,
    // black included.
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
    double fnj = kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
    if (fnj <= 0) return 0;
    // Accepts a luminance within 0.002, or whatever the fifth round has reached. Channels may
    // exceed 100 by a hair of rounding, which delinearized clamps; more than that is outside the
    // gamut.
    if (round == 4 || std::fabs(fnj - y) < 0.002) {
      if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) return 0;
      return argbFromLinrgb(linrgb);
    }
    // Treats luminance as growing with the square of j, so its slope is 2 * fnj / j. With j = 50,
    // a luminance of 25 and a target of 20, the next j is 45.
    j = j - (fnj - y) * j / (2 * fnj);
  }
  return 0;
}

}  // namespace material_detail

namespace md = material_detail;

// Hue may be any angle in degrees, and chroma is a wish: if sRGB cannot show it at this tone, the
// boundary search returns the most colourful match instead.
std::uint32_t solveHct(double hue, double chroma, double tone) {
  // Without chroma, or at the black and white ends, hue has no meaning, so a grey is returned
  // directly.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return md::argbFromLstar(tone);
  hue = md::sanitizeDegrees(hue);
  double hueRadians = hue / 180.0 * md::kPi;
  double y = md::yFromLstar(tone);
  std::uint32_t exact = md::findResultByJ(hueRadians, chroma, y);
  if (exact != 0) return exact;
  return md::argbFromLinrgb(md::bisectToLimit(y, hueRadians));
}

// Tone depends on luminance alone, so the other two XYZ components are ignored.
double lstarFromArgb(std::uint32_t argb) {
  return 116.0 * md::labF(md::xyzFromArgb(argb)[1] / 100.0) - 16.0;
}

// The alpha bits are forced on, and the three measures are taken from the 8-bit colour itself.
Hct Hct::fromArgb(std::uint32_t argb) {
  Hct h;
  h.argb_ = argb | 0xff000000u;
  md::Cam16 cam = md::cam16FromArgb(h.argb_);
  h.hue_ = cam.hue;
  h.chroma_ = cam.chroma;
  h.tone_ = lstarFromArgb(h.argb_);
  return h;
}

// The solved colour is measured again, so the result holds what sRGB can show: its chroma may be
// below the one asked for, and hue and tone can differ by rounding. findDesiredChromaByTone
// depends on this.
Hct Hct::from(double hue, double chroma, double tone) { return fromArgb(solveHct(hue, chroma, tone)); }

// Keeps hue and chroma and drops the tone, which is chosen later for each role.
TonalPalette TonalPalette::fromArgb(std::uint32_t argb) {
  Hct h = Hct::fromArgb(argb);
  return {h.hue(), h.chroma()};
}

std::uint32_t TonalPalette::tone(double t) const {
  // The cache key is the exact tone value. Lookups write to the cache although the method is const
  // and takes no lock itself, so calls on one palette must not run at the same time.
  auto it = cache_.find(t);
  if (it != cache_.end()) return it->second;
  std::uint32_t argb = solveHct(hue_, chroma_, t);
  cache_.emplace(t, argb);
  return argb;
}

namespace material_detail {

// Contrast of two tones as the WCAG ratio of their relative luminances.
double ratioOfYs(double y1, double y2) {
  double lighter = std::max(y1, y2), darker = std::min(y1, y2);
  // Luminance runs to 100 here, hence an offset of 5. White against black gives 105 / 5 = 21, the
  // largest ratio for tones in range.
  return (lighter + 5.0) / (darker + 5.0);
}
double ratioOfTones(double a, double b) {
  return ratioOfYs(yFromLstar(std::clamp(a, 0.0, 100.0)), yFromLstar(std::clamp(b, 0.0, 100.0)));
}
double lighterTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  double darkY = yFromLstar(tone);
  double lightY = ratio * (darkY + 5.0) - 5.0;
  double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::fabs(real - ratio) > 0.04) return -1;
  // The 0.4 places the answer slightly past the exact limit; darkerTone does the same downwards.
  double value = lstarFromY(lightY) + 0.4;
  if (value < 0 || value > 100) return -1;
  return value;
}
// The mirror of lighterTone, solving for the darker luminance. Tone 100 at ratio 4.5 gives about
// 49.5. When even black is too light, the luminance turns negative and the range check returns -1.
double darkerTone(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  double lightY = yFromLstar(tone);
  double darkY = (lightY + 5.0) / ratio - 5.0;
  double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::fabs(real - ratio) > 0.04) return -1;
  double value = lstarFromY(darkY) - 0.4;
  if (value < 0 || value > 100) return -1;
  return value;
}
// Replaces -1 by white, which may miss the ratio; darkerUnsafe does the same with black.
// foregroundTone therefore measures the ratios again.
double lighterUnsafe(double tone, double ratio) {
  double safe = lighterTone(tone, ratio);
  return safe < 0 ? 100 : safe;
}
double darkerUnsafe(double tone, double ratio) {
  double safe = darkerTone(tone, ratio);
  return safe < 0 ? 0 : safe;
}
bool tonePrefersLightForeground(double tone) { return std::round(tone) < 60.0; }

// Picks a tone readable on the given ground. Grounds below 60 try the lighter side first, others
// the darker one. For ground 40 and ratio 4.5 the lighter candidate is about 86.5 and reaches the
// ratio, so it is returned.
double foregroundTone(double bgTone, double ratio) {
  double lighter = lighterUnsafe(bgTone, ratio), darker = darkerUnsafe(bgTone, ratio);
  double lighterRatio = ratioOfTones(lighter, bgTone), darkerRatio = ratioOfTones(darker, bgTone);
  if (tonePrefersLightForeground(bgTone)) {
    // If both sides miss the ratio by nearly the same amount, the light one wins, so tiny
    // differences do not flip the choice.
    bool negligible = std::fabs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighter : darker;
  }
  return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darker : lighter;
}

bool toneAllowsLightForeground(double tone) { return std::round(tone) <= 49.0; }
// Moves tones that prefer light text but are too bright for it down to 49: 55 becomes 49, while 45
// and 60 stay.
double enableLightForeground(double tone) {
  return tonePrefersLightForeground(tone) && !toneAllowsLightForeground(tone) ? 49.0 : tone;
}

// The tone a colour needs to look as it does on a mid-grey ground when it sits on the
// scheme's ground instead (L* 30 dark, 80 light): a light ground makes a colour look darker.
double albersTone(const Hct& prealbers, bool dark) {
  static const ViewingConditions darkGround = makeViewingConditions(30.0);
  static const ViewingConditions lightGround = makeViewingConditions(80.0);
  // First finds the light that gives the same appearance on the scheme's ground, then measures
  // that light under the standard conditions below.
  Vec3 viewed = xyzInViewingConditions(cam16FromArgb(prealbers.argb()), dark ? darkGround : lightGround);
  Cam16 recast = cam16FromXyz(viewed, vc());
  Hct albersd = Hct::from(recast.hue, recast.chroma, lstarFromY(viewed[1]));
  // If the colour wanted light text but the shifted tone would rule it out, the original tone is
  // used, lowered to 49 at most where needed.
  if (tonePrefersLightForeground(prealbers.tone()) && !toneAllowsLightForeground(albersd.tone())) {
    return enableLightForeground(prealbers.tone());
  }
  return enableLightForeground(albersd.tone());
}

bool isDisliked(const Hct& hct) {
  double hue = std::round(hct.hue());
  return hue >= 90.0 && hue <= 111.0 && std::round(hct.chroma()) > 16.0 && std::round(hct.tone()) < 65.0;
}
// Colours in this range are solved again at tone 70, above the 65 limit, with the same hue and
// chroma.
Hct fixIfDisliked(const Hct& hct) { return isDisliked(hct) ? Hct::from(hct.hue(), hct.chroma(), 70.0) : hct; }

// Colour temperature relations of a seed: its complement and its analogous colours.
class Temperature {
 public:
  // Samples the hue circle at the input's chroma and tone. Both 0 and 360 are stored, so a hue
  // such as 359.6, which rounds to 360, still has an entry.
  explicit Temperature(const Hct& input) : input_(input) {
    for (int hue = 0; hue <= 360; ++hue) byHue_.push_back(Hct::from(hue, input.chroma(), input.tone()));
    for (const Hct& h : byHue_) tempByHue_.push_back(raw(h));
    inputTemp_ = raw(input);
    double coldest = inputTemp_, warmest = inputTemp_;
    coldestHue_ = warmestHue_ = input.hue();
    // The sort of all candidates by temperature keeps the first of equal ones; only the ends
    // are used, so scanning in the same order finds the same ends.
    std::vector<std::pair<double, double>> all;  // (temperature, hue)
    // Pairs each temperature with the hue measured from the solved colour, which may differ from
    // the whole degree asked for.
    for (std::size_t i = 0; i < byHue_.size(); ++i) all.emplace_back(tempByHue_[i], byHue_[i].hue());
    all.emplace_back(inputTemp_, input.hue());
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    coldest = all.front().first;
    coldestHue_ = all.front().second;
    warmest = all.back().first;
    warmestHue_ = all.back().second;
    coldestTemp_ = coldest;
    warmestTemp_ = warmest;
  }

  // Finds the colour whose relative temperature mirrors the input's: an input at 0.2 looks for
  // 0.8. The search runs over the arc between the two extremes that does not hold the input.
  Hct complement() const {
    double range = warmestTemp_ - coldestTemp_;
    bool startIsColdest = isBetween(input_.hue(), coldestHue_, warmestHue_);
    double startHue = startIsColdest ? warmestHue_ : coldestHue_;
    double endHue = startIsColdest ? coldestHue_ : warmestHue_;
    double smallestError = 1000.0;
    // The input's own hue stays the answer if no candidate is better. That also happens when the
    // temperatures are all equal: the division below then gives NaN, and no comparison succeeds.
    std::size_t answer = static_cast<std::size_t>(std::round(input_.hue()));
    double complementRelative = 1.0 - relative(inputTemp_);
    for (double addend = 0.0; addend <= 360.0; addend += 1.0) {
      double hue = sanitizeDegrees(startHue + addend);
      if (!isBetween(hue, startHue, endHue)) continue;
      std::size_t index = static_cast<std::size_t>(std::round(hue));
      double relativeTemp = (tempByHue_[index] - coldestTemp_) / range;
      double error = std::fabs(complementRelative - relativeTemp);
      if (error < smallestError) {
        smallestError = error;
        answer = index;
      }
    }
    return byHue_[answer];
  }

  // Splits the hue circle into divisions of equal temperature change, not equal angle, then
  // returns count colours with the input among its neighbours.
  std::vector<Hct> analogous(int count, int divisions) const {
    int startHue = static_cast<int>(std::round(input_.hue()));
    std::size_t startIndex = static_cast<std::size_t>(startHue);
    std::vector<std::size_t> all = {startIndex};
    double lastTemp = relative(tempByHue_[startIndex]);
    double absoluteTotal = 0.0;
    // Adds up the temperature changes over one full turn, whatever their direction, to get the
    // size of a division.
    for (int i = 0; i < 360; ++i) {
      double temp = relative(tempByHue_[sanitizeDegreesInt(startHue + i)]);
      absoluteTotal += std::fabs(temp - lastTemp);
      lastTemp = temp;
    }
    int hueAddend = 1;
    double step = absoluteTotal / divisions;
    double total = 0.0;
    lastTemp = relative(tempByHue_[startIndex]);
    while (static_cast<int>(all.size()) < divisions) {
      std::size_t index = sanitizeDegreesInt(startHue + hueAddend);
      double temp = relative(tempByHue_[index]);
      total += std::fabs(temp - lastTemp);
      double desired = all.size() * step;
      // A hue is taken once the change so far reaches the share due for the number already taken.
      bool satisfied = total >= desired;
      int indexAddend = 1;
      // One hue can cover several divisions if the temperature jumps there; it is then entered
      // more than once.
      while (satisfied && static_cast<int>(all.size()) < divisions) {
        all.push_back(index);
        desired = (all.size() + indexAddend) * step;
        satisfied = total >= desired;
        ++indexAddend;
      }
      lastTemp = temp;
      ++hueAddend;
      // After a full turn the last hue fills the remaining places, so the loop ends and the list
      // has its full length.
      if (hueAddend > 360) {
        while (static_cast<int>(all.size()) < divisions) all.push_back(index);
        break;
      }
    }
    std::vector<Hct> answers = {input_};
    int n = static_cast<int>(all.size());
    // For a count of 3 there is one neighbour on each side, and the input is at index 1.
    int increase = (count - 1) / 2;
    for (int i = 1; i < increase + 1; ++i) {
      // The second remainder wraps negative positions to the end of the list: -1 of 6 becomes 5.
      int index = ((0 - i) % n + n) % n;
      answers.insert(answers.begin(), byHue_[all[index]]);
    }
    int decrease = count - increase - 1;
    for (int i = 1; i < decrease + 1; ++i) answers.push_back(byHue_[all[i % n]]);
    return answers;
  }

 private:
  static double raw(const Hct& color) {
    Vec3 lab = labFromArgb(color.argb());
    double hue = sanitizeDegrees(std::atan2(lab[2], lab[1]) * 180.0 / kPi);
    double chroma = std::hypot(lab[1], lab[2]);
    // Warmth peaks at a Lab hue of 50 degrees and is lowest opposite it; more chroma strengthens
    // both. A grey gives -0.5.
    return -0.5 + 0.02 * std::pow(chroma, 1.07) * std::cos(sanitizeDegrees(hue - 50.0) * kPi / 180.0);
  }
  double relative(double temp) const {
    double range = warmestTemp_ - coldestTemp_;
    // Without a temperature range the middle value stands in and avoids a division by zero.
    if (range == 0.0) return 0.5;
    return (temp - coldestTemp_) / range;
  }
  static bool isBetween(double angle, double a, double b) {
    // The arc runs upwards from a to b, ends included. When a is not below b it passes through
    // zero, so 350 to 20 contains 5.
    if (a < b) return a <= angle && angle <= b;
    return a <= angle || angle <= b;
  }

  Hct input_;
  // Parallel to tempByHue_; the index is the hue asked for, in whole degrees.
  std::vector<Hct> byHue_;
  std::vector<double> tempByHue_;
  double inputTemp_ = 0, coldestTemp_ = 0, warmestTemp_ = 0, coldestHue_ = 0, warmestHue_ = 0;
};

// Looks up the band that holds the hue and turns it by that band's amount. With the vibrant
// tables, hue 50 lies between 41 and 61 and the second table adds 15, giving 65. The limits are
// exclusive, so a hue exactly on a band edge is returned unchanged.
double rotatedHue(double sourceHue, const std::array<double, 9>& hues, const std::array<double, 9>& rotations) {
  for (std::size_t i = 0; i + 1 < hues.size(); ++i) {
    if (hues[i] < sourceHue && sourceHue < hues[i + 1]) return sanitizeDegrees(sourceHue + rotations[i]);
  }
  return sourceHue;
}

// What the role functions read: the source colour, the mode and the palettes. The roles hold no
// colours themselves, so one role table serves any scheme.
struct Scheme {
  Hct source;
  MaterialVariant variant;
  bool dark;
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
  // Covers the content variant as well; both derive container tones from the source colour.
  bool fidelity() const { return variant == MaterialVariant::fidelity || variant == MaterialVariant::content; }
  bool mono() const { return variant == MaterialVariant::monochrome; }
};

Scheme makeScheme(const Hct& s, MaterialVariant variant, bool dark) {
  // The error palette has a fixed hue and chroma, independent of seed and variant; the other five
  // are set below.
  Scheme out{s, variant, dark, {}, {}, {}, {}, {}, TonalPalette(25.0, 84.0)};
  double hue = s.hue(), chroma = s.chroma();
  auto set = [&](TonalPalette p, TonalPalette sec, TonalPalette t, TonalPalette n, TonalPalette nv) {
    out.primary = std::move(p);
    out.secondary = std::move(sec);
    out.tertiary = std::move(t);
    out.neutral = std::move(n);
    out.neutralVariant = std::move(nv);
  };
  switch (variant) {
    case MaterialVariant::monochrome:
      set({hue, 0}, {hue, 0}, {hue, 0}, {hue, 0}, {hue, 0});
      break;
    case MaterialVariant::neutral:
      set({hue, 12}, {hue, 8}, {hue, 16}, {hue, 2}, {hue, 2});
      break;
    case MaterialVariant::tonalSpot:
      set({hue, 36}, {hue, 16}, {sanitizeDegrees(hue + 60), 24}, {hue, 6}, {hue, 8});
      break;
    case MaterialVariant::vibrant: {
      // The three arrays are read in parallel: the rotation at index i applies between hues i and
      // i + 1, so the last rotation is not reached.
      static constexpr std::array<double, 9> hues = {0, 41, 61, 101, 131, 181, 251, 301, 360};
      static constexpr std::array<double, 9> second = {18, 15, 10, 12, 15, 18, 15, 12, 12};
      static constexpr std::array<double, 9> third = {35, 30, 20, 25, 30, 35, 30, 25, 25};
      set({hue, 200}, {rotatedHue(hue, hues, second), 24}, {rotatedHue(hue, hues, third), 32}, {hue, 10},
          {hue, 12});
      break;
    }
    case MaterialVariant::expressive: {
      static constexpr std::array<double, 9> hues = {0, 21, 51, 121, 151, 191, 271, 321, 360};
      static constexpr std::array<double, 9> second = {45, 95, 45, 20, 45, 90, 45, 45, 45};
      static constexpr std::array<double, 9> third = {120, 120, 20, 45, 20, 15, 20, 120, 120};
      set({sanitizeDegrees(hue + 240), 40}, {rotatedHue(hue, hues, second), 24},
          {rotatedHue(hue, hues, third), 32}, {sanitizeDegrees(hue + 15), 8}, {sanitizeDegrees(hue + 15), 12});
      break;
    }
    case MaterialVariant::content:
    case MaterialVariant::fidelity: {
      Temperature temperature(s);
      // Content takes the analogous colour that follows the input in the list, fidelity the
      // complement. The secondary chroma below loses 32 but at most half: 80 becomes 48, and 40
      // becomes 20.
      Hct third = variant == MaterialVariant::content ? temperature.analogous(3, 6)[2] : temperature.complement();
      set({hue, chroma}, {hue, std::max(chroma - 32.0, chroma * 0.5)},
          TonalPalette::fromArgb(fixIfDisliked(third).argb()), {hue, chroma / 8.0}, {hue, chroma / 8.0 + 4.0});
      break;
    }
    case MaterialVariant::rainbow:
      set({hue, 48}, {hue, 16}, {sanitizeDegrees(hue + 60), 24}, {hue, 0}, {hue, 0});
      break;
    case MaterialVariant::fruitSalad:
      set({sanitizeDegrees(hue - 50), 48}, {sanitizeDegrees(hue - 50), 36}, {hue, 36}, {hue, 10}, {hue, 16});
      break;
  }
  return out;
}

// One role: its palette, its wanted tone, and the contrast it must keep against the role
// it sits on; pairs of roles (a colour and its container) keep a tone distance.
struct Role;
// With nearer, a is the role closer to the ground in both modes. With lighter, a is the lighter
// role, which is closer to the ground in light mode and farther from it in dark mode.
enum class Polarity { nearer, lighter };
// delta is the least tone distance between the two. stayTogether says whether both move when the
// farther one falls into 50..59.
struct DeltaPair {
  const Role* a;
  const Role* b;
  double delta;
  Polarity polarity;
  bool stayTogether;
};
// Tones and grounds are functions because they depend on the scheme. A role with a pair must also
// have a background, since roleTone reads it without a check. isBackground marks roles that others
// sit on, which must avoid tones 50..59.
struct Role {
  const char* name;
  const TonalPalette& (*palette)(const Scheme&);
  double (*tone)(const Scheme&);
  bool isBackground = false;
  const Role* (*background)(const Scheme&) = nullptr;
  const Role* (*secondBackground)(const Scheme&) = nullptr;
  double contrast = 0;  // the ratio its contrast curve gives at the standard contrast level
  DeltaPair (*pair)(const Scheme&) = nullptr;
};

double roleTone(const Role& role, const Scheme& s);

// Settles the tone of a role in a scheme. The ground is resolved first by recursion, so background
// references must not form a cycle. Members of a pair compute both tones together and return their
// own, so separate calls for the two agree as long as both name the same pair.
double roleTone(const Role& role, const Scheme& s) {
  if (role.pair) {
    DeltaPair pair = role.pair(s);
    double bgTone = roleTone(*role.background(s), s);
    bool aIsNearer = pair.polarity == Polarity::nearer || (pair.polarity == Polarity::lighter && !s.dark);
    const Role& nearer = aIsNearer ? *pair.a : *pair.b;
    const Role& farther = aIsNearer ? *pair.b : *pair.a;
    // Roles are told apart by address, so the pair must point at the table's own objects and not
    // at copies.
    bool amNearer = &role == &nearer;
    // The farther role is lighter in dark mode and darker in light mode; the sign lets one formula
    // serve both.
    double expansion = s.dark ? 1 : -1;
    double nContrast = nearer.contrast, fContrast = farther.contrast;
    double nInitial = nearer.tone(s);
    // The wanted tone is kept if it has enough contrast against the ground; otherwise one is
    // computed.
    double nTone = ratioOfTones(bgTone, nInitial) >= nContrast ? nInitial : foregroundTone(bgTone, nContrast);
    double fInitial = farther.tone(s);
    double fTone = ratioOfTones(bgTone, fInitial) >= fContrast ? fInitial : foregroundTone(bgTone, fContrast);
    if ((fTone - nTone) * expansion < pair.delta) {
      // The farther role gives way first. In light mode with tones 90 and 80 and a delta of 15, it
      // moves to 75. If it hits the end of the scale, the nearer one moves: from 10, the farther
      // stops at 0 and the nearer goes to 15.
      fTone = std::clamp(nTone + pair.delta * expansion, 0.0, 100.0);
      if ((fTone - nTone) * expansion < pair.delta) nTone = std::clamp(fTone - pair.delta * expansion, 0.0, 100.0);
    }
    // Tones 50..59 give poor contrast against both black and white text.
    if (50 <= nTone && nTone < 60) {
      // Dark schemes go up to 60 and light ones down to 49, and the farther role follows to keep
      // its distance. In light mode, 55 and 38 with a delta of 15 become 49 and 34.
      if (expansion > 0) {
        nTone = 60;
        fTone = std::max(fTone, nTone + pair.delta * expansion);
      } else {
        nTone = 49;
        fTone = std::min(fTone, nTone + pair.delta * expansion);
      }
    } else if (50 <= fTone && fTone < 60) {
      if (pair.stayTogether) {
        if (expansion > 0) {
          nTone = 60;
          fTone = std::max(fTone, nTone + pair.delta * expansion);
        } else {
          nTone = 49;
          fTone = std::min(fTone, nTone + pair.delta * expansion);
        }
      } else {
        // The farther role moves away from the nearer one, so the distance does not shrink.
        fTone = expansion > 0 ? 60 : 49;
      }
    }
    return amNearer ? nTone : fTone;
  }
  double answer = role.tone(s);
  // Without a ground there is nothing to contrast with, and the wanted tone is used as it is.
  if (!role.background) return answer;
  double bgTone = roleTone(*role.background(s), s);
  double desired = role.contrast;
  if (ratioOfTones(bgTone, answer) < desired) answer = foregroundTone(bgTone, desired);
  // A role that carries text leaves 50..59: down to 49 if that still has the contrast, otherwise
  // up to 60.
  if (role.isBackground && 50 <= answer && answer < 60) answer = ratioOfTones(49, bgTone) >= desired ? 49 : 60;
  // Text that must be readable on two grounds is kept if it has the contrast against both.
  // Otherwise the candidates are lighter than the lighter ground or darker than the darker one.
  if (role.secondBackground) {
    double bg1 = roleTone(*role.background(s), s), bg2 = roleTone(*role.secondBackground(s), s);
    double upper = std::max(bg1, bg2), lower = std::min(bg1, bg2);
    if (ratioOfTones(upper, answer) >= desired && ratioOfTones(lower, answer) >= desired) return answer;
    double light = lighterTone(upper, desired), darkOption = darkerTone(lower, desired);
    int available = (light != -1) + (darkOption != -1);
    // If either ground prefers light text the light side is taken, with white when no tone reaches
    // the ratio. Failing that, the single side that works is used, or else the dark one, down to
    // black.
    if (tonePrefersLightForeground(bg1) || tonePrefersLightForeground(bg2)) return light < 0 ? 100 : light;
    if (available == 1) return light != -1 ? light : darkOption;
    return darkOption < 0 ? 0 : darkOption;
  }
  return answer;
}

// These small functions have the signature of Role::palette, so the role entries can name them
// directly.
const TonalPalette& P(const Scheme& s) { return s.primary; }
const TonalPalette& S(const Scheme& s) { return s.secondary; }
const TonalPalette& T(const Scheme& s) { return s.tertiary; }
const TonalPalette& N(const Scheme& s) { return s.neutral; }
const TonalPalette& NV(const Scheme& s) { return s.neutralVariant; }
const TonalPalette& E(const Scheme& s) { return s.error; }

// A lambda without captures converts to the plain function pointer that Role holds, so the
// expression is evaluated per scheme. The attribute covers constant tones, which do not use s.
#define ZUP_TONE(expr) [](const Scheme& s [[maybe_unused]]) -> double { return (expr); }
#define ZUP_ROLE_REF(name) [](const Scheme&) -> const Role* { return &name; }

// Declared ahead because the pair and ground functions take the addresses of roles defined further
// down.
extern const Role surfaceDim, surfaceBright, background, surface, surfaceVariant, inverseSurface, primary,
    primaryContainer, secondary, secondaryContainer, tertiary, tertiaryContainer, error, errorContainer, primaryFixed,
    primaryFixedDim, secondaryFixed, secondaryFixedDim, tertiaryFixed, tertiaryFixedDim;

// The surface closest in tone to the text: 24 in dark mode, 87 in light mode. Text with enough
// contrast here also has it on the surfaces farther from its own tone.
const Role* highestSurface(const Scheme& s) { return s.dark ? &surfaceBright : &surfaceDim; }

// Walks the tone in whole steps until the colour can show the wanted chroma, since sRGB allows
// different chroma at different tones. It stops when the chroma is reached, comes within 0.4, or
// starts to fall because the peak has passed. A start that has enough chroma is returned
// unchanged.
double findDesiredChromaByTone(double hue, double chroma, double tone, bool byDecreasingTone) {
  double answer = tone;
  Hct closest = Hct::from(hue, chroma, tone);
  if (closest.chroma() < chroma) {
    double peak = closest.chroma();
    while (closest.chroma() < chroma) {
      answer += byDecreasingTone ? -1.0 : 1.0;
      Hct candidate = Hct::from(hue, chroma, answer);
      if (peak > candidate.chroma()) break;
      if (std::fabs(candidate.chroma() - chroma) < 0.4) break;
      if (std::fabs(candidate.chroma() - chroma) < std::fabs(closest.chroma() - chroma)) closest = candidate;
      peak = std::max(peak, candidate.chroma());
    }
  }
  return answer;
}

// An accent and its container stay at least this many tones apart.
constexpr double kAccentToneDelta = 15.0;
// The container is listed first and so is the one nearer to the surface. Both roles name this same
// function, which keeps their results consistent.
DeltaPair primaryPair(const Scheme&) { return {&primaryContainer, &primary, kAccentToneDelta, Polarity::nearer, false}; }
DeltaPair secondaryPair(const Scheme&) { return {&secondaryContainer, &secondary, kAccentToneDelta, Polarity::nearer, false}; }
DeltaPair tertiaryPair(const Scheme&) { return {&tertiaryContainer, &tertiary, kAccentToneDelta, Polarity::nearer, false}; }
DeltaPair errorPair(const Scheme&) { return {&errorContainer, &error, kAccentToneDelta, Polarity::nearer, false}; }
// The fixed colour is the lighter of the two in both modes, 10 tones above its dim form, and the
// two leave 50..59 together.
DeltaPair primaryFixedPair(const Scheme&) { return {&primaryFixed, &primaryFixedDim, 10, Polarity::lighter, true}; }
DeltaPair secondaryFixedPair(const Scheme&) {
  return {&secondaryFixed, &secondaryFixedDim, 10, Polarity::lighter, true};
}
DeltaPair tertiaryFixedPair(const Scheme&) { return {&tertiaryFixed, &tertiaryFixedDim, 10, Polarity::lighter, true}; }

// In the role entries the dark tone comes first. Surfaces have no ground, so roleTone returns
// these numbers unchanged.
const Role background{"background", N, ZUP_TONE(s.dark ? 6 : 98), true};
const Role onBackground{"onBackground", N, ZUP_TONE(s.dark ? 90 : 10), false, ZUP_ROLE_REF(background), nullptr, 3};
const Role surface{"surface", N, ZUP_TONE(s.dark ? 6 : 98), true};
const Role surfaceDim{"surfaceDim", N, ZUP_TONE(s.dark ? 6 : 87), true};
const Role surfaceBright{"surfaceBright", N, ZUP_TONE(s.dark ? 24 : 98), true};
// From lowest to highest the containers grow lighter in dark mode (4 to 22) and darker in light
// mode (100 to 90).
const Role surfaceContainerLowest{"surfaceContainerLowest", N, ZUP_TONE(s.dark ? 4 : 100), true};
const Role surfaceContainerLow{"surfaceContainerLow", N, ZUP_TONE(s.dark ? 10 : 96), true};
const Role surfaceContainer{"surfaceContainer", N, ZUP_TONE(s.dark ? 12 : 94), true};
const Role surfaceContainerHigh{"surfaceContainerHigh", N, ZUP_TONE(s.dark ? 17 : 92), true};
const Role surfaceContainerHighest{"surfaceContainerHighest", N, ZUP_TONE(s.dark ? 22 : 90), true};
// The last number is the contrast required. In light mode tone 10 on the dim surface of 87 has
// about 12, above the 7 needed, so it stays.
const Role onSurface{"onSurface", N, ZUP_TONE(s.dark ? 90 : 10), false, highestSurface, nullptr, 7};
const Role surfaceVariant{"surfaceVariant", NV, ZUP_TONE(s.dark ? 30 : 90), true};
const Role onSurfaceVariant{"onSurfaceVariant", NV, ZUP_TONE(s.dark ? 80 : 30), false, highestSurface, nullptr, 4.5};
const Role inverseSurface{"inverseSurface", N, ZUP_TONE(s.dark ? 90 : 20)};
const Role inverseOnSurface{"inverseOnSurface", N, ZUP_TONE(s.dark ? 20 : 95), false, ZUP_ROLE_REF(inverseSurface),
                            nullptr, 7};
const Role outline{"outline", NV, ZUP_TONE(s.dark ? 60 : 50), false, highestSurface, nullptr, 3};
// A contrast of 1 is met by any two tones, so the wanted tone is not pushed.
const Role outlineVariant{"outlineVariant", NV, ZUP_TONE(s.dark ? 30 : 80), false, highestSurface, nullptr, 1};
const Role shadow{"shadow", N, ZUP_TONE(0)};
const Role scrim{"scrim", N, ZUP_TONE(0)};
const Role surfaceTint{"surfaceTint", P, ZUP_TONE(s.dark ? 80 : 40), true};

// In light mode tone 40 against the surface of 87 gives about 4.6, just above the 4.5 required,
// and it is 50 tones from its container, so 40 stands.
const Role primary{"primary", P, ZUP_TONE(s.mono() ? (s.dark ? 100 : 0) : (s.dark ? 80 : 40)), true, highestSurface,
                   nullptr, 4.5, primaryPair};
const Role onPrimary{"onPrimary", P, ZUP_TONE(s.mono() ? (s.dark ? 10 : 90) : (s.dark ? 20 : 100)), false,
                     ZUP_ROLE_REF(primary), nullptr, 7};
// The variants close to the source take the source's own tone, adjusted for the ground; the others
// use fixed tones.
const Role primaryContainer{"primaryContainer", P,
                            ZUP_TONE(s.fidelity() ? albersTone(s.source, s.dark) : s.mono() ? (s.dark ? 85 : 25) : (s.dark ? 30 : 90)),
                            true, highestSurface, nullptr, 1, primaryPair};
// In the source-based variants the wish starts from the container's final tone, after its pair was
// settled, so the text follows the colour that is really shown. roleTone then still applies the
// contrast of 7.
const Role onPrimaryContainer{"onPrimaryContainer", P,
                              ZUP_TONE(s.fidelity() ? foregroundTone(roleTone(primaryContainer, s), 4.5)
                                       : s.mono()   ? (s.dark ? 0 : 100)
                                                    : (s.dark ? 90 : 10)),
                              false, ZUP_ROLE_REF(primaryContainer), nullptr, 7};
// Sits on the inverse surface, which is light in dark mode, so its tones run opposite to
// primary's.
const Role inversePrimary{"inversePrimary", P, ZUP_TONE(s.dark ? 40 : 80), false, ZUP_ROLE_REF(inverseSurface),
                          nullptr, 4.5};

const Role secondary{"secondary", S, ZUP_TONE(s.dark ? 80 : 40), true, highestSurface, nullptr, 4.5, secondaryPair};
const Role onSecondary{"onSecondary", S, ZUP_TONE(s.mono() ? (s.dark ? 10 : 100) : (s.dark ? 20 : 100)), false,
                       ZUP_ROLE_REF(secondary), nullptr, 7};
// For the source-based variants the tone is first moved to where the palette can show its chroma,
// upwards from 30 in dark mode and downwards from 90 in light mode, and then adjusted for the
// ground.
const Role secondaryContainer{
    "secondaryContainer", S,
    ZUP_TONE(s.mono()       ? (s.dark ? 30 : 85)
             : !s.fidelity() ? (s.dark ? 30 : 90)
                             : albersTone(Hct::fromArgb(s.secondary.tone(findDesiredChromaByTone(
                                                  s.secondary.hue(), s.secondary.chroma(), s.dark ? 30 : 90, !s.dark))),
                                              s.dark)),
    true, highestSurface, nullptr, 1, secondaryPair};
const Role onSecondaryContainer{"onSecondaryContainer", S,
                                ZUP_TONE(!s.fidelity() || s.mono() ? (s.dark ? 90 : 10)
                                                                   : foregroundTone(roleTone(secondaryContainer, s), 4.5)),
                                false, ZUP_ROLE_REF(secondaryContainer), nullptr, 7};

const Role tertiary{"tertiary", T, ZUP_TONE(s.mono() ? (s.dark ? 90 : 25) : (s.dark ? 80 : 40)), true, highestSurface,
                    nullptr, 4.5, tertiaryPair};
const Role onTertiary{"onTertiary", T, ZUP_TONE(s.mono() ? (s.dark ? 10 : 90) : (s.dark ? 20 : 100)), false,
                      ZUP_ROLE_REF(tertiary), nullptr, 7};
// In the source-based variants the palette is read at the source's tone, adjusted for the ground,
// and raised to 70 if the colour falls in the disliked range. The resulting tone alone is used
// here.
const Role tertiaryContainer{
    "tertiaryContainer", T,
    ZUP_TONE(s.mono()       ? (s.dark ? 60 : 49)
             : !s.fidelity() ? (s.dark ? 30 : 90)
                             : fixIfDisliked(Hct::fromArgb(s.tertiary.tone(albersTone(Hct::fromArgb(s.tertiary.tone(s.source.tone())), s.dark)))).tone()),
    true, highestSurface, nullptr, 1, tertiaryPair};
const Role onTertiaryContainer{"onTertiaryContainer", T,
                               ZUP_TONE(s.mono()       ? (s.dark ? 0 : 100)
                                        : !s.fidelity() ? (s.dark ? 90 : 10)
                                                        : foregroundTone(roleTone(tertiaryContainer, s), 4.5)),
                               false, ZUP_ROLE_REF(tertiaryContainer), nullptr, 7};

// The error roles do not look at the variant, so even the monochrome scheme shows errors in
// colour.
const Role error{"error", E, ZUP_TONE(s.dark ? 80 : 40), true, highestSurface, nullptr, 4.5, errorPair};
const Role onError{"onError", E, ZUP_TONE(s.dark ? 20 : 100), false, ZUP_ROLE_REF(error), nullptr, 7};
const Role errorContainer{"errorContainer", E, ZUP_TONE(s.dark ? 30 : 90), true, highestSurface, nullptr, 1, errorPair};
const Role onErrorContainer{"onErrorContainer", E, ZUP_TONE(s.dark ? 90 : 10), false, ZUP_ROLE_REF(errorContainer),
                            nullptr, 7};

// The fixed roles have tones that do not depend on the mode, and their pair distance of exactly 10
// needs no correction, so they look the same in dark and light schemes.
const Role primaryFixed{"primaryFixed", P, ZUP_TONE(s.mono() ? 40 : 90), true, highestSurface, nullptr, 1,
                        primaryFixedPair};
const Role primaryFixedDim{"primaryFixedDim", P, ZUP_TONE(s.mono() ? 30 : 80), true, highestSurface, nullptr, 1,
                           primaryFixedPair};
// Text for both fixed grounds. Monochrome wants 100 on 30 and 40: against 40 the ratio is about
// 6.5, below 7, and no lighter tone reaches it, so roleTone settles on white anyway.
const Role onPrimaryFixed{"onPrimaryFixed", P, ZUP_TONE(s.mono() ? 100 : 10), false, ZUP_ROLE_REF(primaryFixedDim),
                          ZUP_ROLE_REF(primaryFixed), 7};
const Role onPrimaryFixedVariant{"onPrimaryFixedVariant", P, ZUP_TONE(s.mono() ? 90 : 30), false,
                                 ZUP_ROLE_REF(primaryFixedDim), ZUP_ROLE_REF(primaryFixed), 4.5};
const Role secondaryFixed{"secondaryFixed", S, ZUP_TONE(s.mono() ? 80 : 90), true, highestSurface, nullptr, 1,
                          secondaryFixedPair};
const Role secondaryFixedDim{"secondaryFixedDim", S, ZUP_TONE(s.mono() ? 70 : 80), true, highestSurface, nullptr, 1,
                             secondaryFixedPair};
// Tone 10 serves monochrome too, because its secondary grounds, 80 and 70, are light; on 70 the
// ratio is about 7.5.
const Role onSecondaryFixed{"onSecondaryFixed", S, ZUP_TONE(10), false, ZUP_ROLE_REF(secondaryFixedDim),
                            ZUP_ROLE_REF(secondaryFixed), 7};
const Role onSecondaryFixedVariant{"onSecondaryFixedVariant", S, ZUP_TONE(s.mono() ? 25 : 30), false,
                                   ZUP_ROLE_REF(secondaryFixedDim), ZUP_ROLE_REF(secondaryFixed), 4.5};
const Role tertiaryFixed{"tertiaryFixed", T, ZUP_TONE(s.mono() ? 40 : 90), true, highestSurface, nullptr, 1,
                         tertiaryFixedPair};
const Role tertiaryFixedDim{"tertiaryFixedDim", T, ZUP_TONE(s.mono() ? 30 : 80), true, highestSurface, nullptr, 1,
                            tertiaryFixedPair};
const Role onTertiaryFixed{"onTertiaryFixed", T, ZUP_TONE(s.mono() ? 100 : 10), false, ZUP_ROLE_REF(tertiaryFixedDim),
                           ZUP_ROLE_REF(tertiaryFixed), 7};
const Role onTertiaryFixedVariant{"onTertiaryFixedVariant", T, ZUP_TONE(s.mono() ? 90 : 30), false,
                                  ZUP_ROLE_REF(tertiaryFixedDim), ZUP_ROLE_REF(tertiaryFixed), 4.5};

#undef ZUP_TONE
#undef ZUP_ROLE_REF

// Callers index this by MaterialRole, so the order of ZUP_MATERIAL_ROLES must match that
// enumeration, and a name added there needs a Role constant of the same name here.
const std::array<const Role*, kMaterialRoleCount>& roleTable() {
  static const std::array<const Role*, kMaterialRoleCount> table = {
#define ZUP_ROLE_PTR(name) &name,
      ZUP_MATERIAL_ROLES(ZUP_ROLE_PTR)
#undef ZUP_ROLE_PTR
  };
  return table;
}

}  // namespace material_detail

const char* materialRoleName(MaterialRole role) { return md::roleTable()[static_cast<int>(role)]->name; }

const char* materialVariantName(MaterialVariant variant) {
  // Indexed by the enumeration value without a check; the order must follow MaterialVariant.
  static constexpr const char* names[] = {"tonalSpot", "fidelity", "monochrome", "neutral",   "vibrant",
                                          "expressive", "content",  "rainbow",    "fruitSalad"};
  return names[static_cast<int>(variant)];
}

MaterialColors generateMaterialColors(std::uint32_t seed, MaterialVariant variant, enums::Brightness brightness) {
  bool dark = brightness == enums::Brightness::dark;
  // The scheme must live through the loop, because role.palette returns references into it. Its
  // palettes cache solved tones, so roles that share a palette and a tone are solved once.
  md::Scheme scheme = md::makeScheme(Hct::fromArgb(seed | 0xff000000u), variant, dark);
  MaterialColors out;
  out.brightness = brightness;
  const auto& table = md::roleTable();
  for (int i = 0; i < kMaterialRoleCount; ++i) {
    const md::Role& role = *table[i];
    out.roles[i] = Color(role.palette(scheme).tone(md::roleTone(role, scheme)));
  }
  return out;
}

// Copies the roles the application's scheme uses. Six are written out; the macro list covers the
// rest and needs fields named exactly like the roles.
ColorScheme toColorScheme(const MaterialColors& c) {
  ColorScheme s;
  s.brightness = c.brightness;
  s.primary = c[MaterialRole::primary];
  s.primaryContainer = c[MaterialRole::primaryContainer];
  s.secondary = c[MaterialRole::secondary];
  s.secondaryContainer = c[MaterialRole::secondaryContainer];
  s.surface = c[MaterialRole::surface];
  s.surfaceContainer = c[MaterialRole::surfaceContainer];
#define ZUP_SCHEME_COPY(name) s.name = c[MaterialRole::name];
  ZUP_SCHEME_PLAIN_ROLES(ZUP_SCHEME_COPY)
#undef ZUP_SCHEME_COPY
  return s;
}

}  // namespace zup::common
