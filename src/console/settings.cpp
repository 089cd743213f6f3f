#include "console/settings.hpp"

#include <cstdlib>

namespace korvantis {
namespace {

py::str setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return py::str(fallback);
  // Environment values are in the file-system encoding, as os.environ reads them.
  auto text = py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefault(value));
  if (!text) throw py::error_already_set();
  return text;
}

}  // namespace

py::str listings_url() {
  return setting("KORVANTIS_LISTINGS_URL", "https://gameflip.com/zh/listings/onsale");
}

py::str chromedriver_path() {
  return setting("KORVANTIS_CHROMEDRIVER", "chromedriver.exe");
}

}  // namespace korvantis
