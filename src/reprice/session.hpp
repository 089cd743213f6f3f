// The WebDriver session as the engine uses it. Works with both Selenium
// interfaces: the version-3 `find_element_by_xpath` family where the session
// has it, otherwise `find_element("xpath", ...)`.
#pragma once

#include "runtime/namespace.hpp"

namespace korvantis {

class Session {
 public:
  Session(py::handle module, py::handle driver) : module_(module), driver_(driver) {}

  py::handle module() const { return module_; }
  py::handle driver() const { return driver_; }

  // The first element matching `xpath`, from the document or from `context`.
  py::object find(const char* xpath) const { return find(driver_, xpath); }
  py::object find(py::handle context, const char* xpath) const;
  // Every element matching `xpath`, from the document or from `context`, in
  // document order.
  py::object find_all(const char* xpath) const { return find_all(driver_, xpath); }
  py::object find_all(py::handle context, const char* xpath) const;

  void click(py::handle element) const;
  void press_space(py::handle element) const;
  // Whether the current page's source contains `text`.
  bool page_contains(const char* text) const;
  // Whether the element's inline style reads exactly "display: none;".
  bool is_hidden(const char* xpath) const { return is_hidden(find(xpath)); }
  bool is_hidden(py::handle element) const;

  void pause(double seconds) const { korvantis::pause(module_, seconds); }
  void print(py::handle value) const { print_line(module_, value); }

 private:
  py::handle module_;
  py::handle driver_;
};

}  // namespace korvantis
