// The interpreter version check of the import: a module built for one feature
// release (major.minor) warns when it is loaded into another.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace korvantis {

struct FeatureRelease {
  int major;
  int minor;

  friend bool operator==(const FeatureRelease&, const FeatureRelease&) = default;
};

// Reads "major.minor" from the front of an interpreter version text such as
// "3.10.2 (main, ...)". Both numbers may have several digits.
inline std::optional<FeatureRelease> parse_feature_release(std::string_view text) {
  FeatureRelease release{};
  const char* end = text.data() + text.size();
  auto [after_major, major_error] = std::from_chars(text.data(), end, release.major);
  if (major_error != std::errc{} || after_major == end || *after_major != '.') return std::nullopt;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, release.minor);
  if (minor_error != std::errc{}) return std::nullopt;
  return release;
}

inline std::string to_string(FeatureRelease release) {
  return std::to_string(release.major) + "." + std::to_string(release.minor);
}

}  // namespace korvantis
