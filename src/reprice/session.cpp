/*
 * Carries out the session's lookups and actions through the driver it was built with. Lookups use
 * whichever element-finding call the context offers, clicks run as a page script, and page checks
 * read the source or an element's inline style.
 */
#include "reprice/session.hpp"

#include "reprice/page_contract.hpp"

namespace korvantis {

py::object Session::find(py::handle context, const char* xpath) const {
  // The check is made on each call and on the context itself, so one path serves both a driver and
  // an element.
  if (py::hasattr(context, "find_element_by_xpath")) {
    return context.attr("find_element_by_xpath")(xpath);
  }
  return context.attr("find_element")("xpath", xpath);
}

py::object Session::find_all(py::handle context, const char* xpath) const {
  if (py::hasattr(context, "find_elements_by_xpath")) {
    return context.attr("find_elements_by_xpath")(xpath);
  }
  return context.attr("find_elements")("xpath", xpath);
}

void Session::click(py::handle element) const {
  driver_.attr("execute_script")(page::kClickScript, element);
}

void Session::press_space(py::handle element) const {
  element.attr("send_keys")(global(module_, "Keys").attr("SPACE"));
}

bool Session::page_contains(const char* text) const {
  return contains(driver_.attr("page_source"), text);
}

// This is exact equality, so a style with any other declaration or different spacing counts as
// shown.
bool Session::is_hidden(py::handle element) const {
  return element.attr("get_attribute")("style").equal(py::str(page::kHiddenStyle));
}

}  // namespace korvantis
