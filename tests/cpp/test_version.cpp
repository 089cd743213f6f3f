// Checks the interpreter version check's parsing and comparison of feature
// releases (major.minor). Prints one line per failed check and exits non-zero
// if any failed.
#include "module/version.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Counts every failed check across all tests; main's exit status depends on it.
int failures = 0;

// Prints with an explicit length because a string_view need not end in NUL.
void check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  ++failures;
  std::printf("FAILED: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
}

using korvantis::FeatureRelease;
using korvantis::parse_feature_release;

// Every text parses to the expected release.
void test_parses_version_texts() {
  struct Case {
    std::string_view text;
    FeatureRelease expected;
  };
  // Covers build details after the patch number, a two-digit minor, a pre-release suffix ("a1"), a
  // one-digit minor (3.1) and texts with no patch number.
  const Case cases[] = {
      {"3.8.10 (default, Nov 22 2023, 10:22:35) \n[GCC 9.4.0]", {3, 8}},
      {"3.10.2", {3, 10}},
      {"3.11.7 (main, Dec  8 2023, 18:56:58) [GCC 12.2.0]", {3, 11}},
      {"3.12.0a1", {3, 12}},
      {"3.1.0", {3, 1}},
      {"4.0", {4, 0}},
      {"3.13", {3, 13}},
  };
  // The release is compared only after a successful parse, so a refused text counts one failure
  // and an empty optional is never dereferenced.
  for (const Case& c : cases) {
    const auto parsed = parse_feature_release(c.text);
    check(parsed.has_value(), "parses", c.text);
    if (parsed) check(*parsed == c.expected, "expected release", c.text);
  }
}

// A running interpreter matches a built-for release only on both numbers:
// 3.10 is not 3.1 and 3.11 is not 3.1 either.
void test_compares_major_and_minor() {
  struct Case {
    std::string_view running;
    FeatureRelease built;
    bool same;
  };
  // Pairs such as "3.10.2" against {3, 1} and "3.1.4" against {3, 10} would pass if only the
  // minor's first digit were read or compared.
  const Case cases[] = {
      {"3.8.10 (default...)", {3, 8}, true},   {"3.8.10 (default...)", {3, 10}, false},
      {"3.10.2", {3, 10}, true},               {"3.10.2", {3, 1}, false},
      {"3.1.4", {3, 10}, false},               {"3.1.4", {3, 1}, true},
      {"3.11.7 (main, ...)", {3, 11}, true},   {"3.11.7 (main, ...)", {3, 1}, false},
      {"3.11.7 (main, ...)", {3, 8}, false},   {"3.12.0a1", {3, 11}, false},
      {"4.0", {3, 8}, false},                  {"4.0", {4, 0}, true},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_feature_release(c.running);
    check(parsed.has_value(), "parses", c.running);
    if (parsed) check((*parsed == c.built) == c.same, "comparison", c.running);
  }
}

void test_refuses_texts_without_major_and_minor() {
  // Empty text, major only, a trailing dot, letters, a missing major, a leading space, a comma and
  // a word: each must give no release.
  const std::string_view texts[] = {"", "3", "3.", "x.y", "3.x", ".8", " 3.8", "3,8", "three"};
  for (std::string_view text : texts) {
    check(!parse_feature_release(text).has_value(), "refused", text);
  }
}

// A text that is not NUL-terminated is read only up to its end.
void test_reads_no_further_than_the_text() {
  // The buffer continues past each view, so a parser reading beyond the view's end would see
  // "3.10" and give {3, 10} where {3, 1} is expected.
  const char buffer[] = "3.10";
  const std::string_view major_only(buffer, 2);  // "3."
  check(!parse_feature_release(major_only).has_value(), "refused", major_only);
  const std::string_view one_digit(buffer, 3);  // "3.1"
  const auto parsed = parse_feature_release(one_digit);
  check(parsed && *parsed == FeatureRelease{3, 1}, "stops at the end", one_digit);
}

// The minor is written without padding: {3, 8} gives "3.8", and {4, 0} keeps its zero as "4.0".
void test_to_string() {
  const std::string texts[] = {korvantis::to_string({3, 10}), korvantis::to_string({3, 8}),
                               korvantis::to_string({4, 0})};
  check(texts[0] == "3.10", "to_string", texts[0]);
  check(texts[1] == "3.8", "to_string", texts[1]);
  check(texts[2] == "4.0", "to_string", texts[2]);
}

}  // namespace

// Every test runs whatever earlier ones found; the exit status is 0 only when no check failed.
int main() {
  test_parses_version_texts();
  test_compares_major_and_minor();
  test_refuses_texts_without_major_and_minor();
  test_reads_no_further_than_the_text();
  test_to_string();
  if (failures == 0) std::printf("all version checks passed\n");
  return failures == 0 ? 0 : 1;
}
