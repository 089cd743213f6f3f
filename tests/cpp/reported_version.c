// A library to preload into a CPython process: its Py_GetVersion answers the
// text of the environment variable REPORTED_PYTHON_VERSION to every caller
// outside the interpreter's own library, such as an extension module that
// checks which interpreter loaded it. The interpreter's own calls (the one
// behind sys.version among them) still get the real text, so the interpreter
// starts and runs as it always does. Without the variable every caller gets
// the real text.
//
// It can stand in for the interpreter's definition only when that lives in a
// shared library (libpython): an executable's own definitions come before
// those of any preloaded library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

typedef const char* (*version_function)(void);

// The interpreter's own Py_GetVersion: the next definition after this one.
static version_function interpreter_version(void) {
  return (version_function)dlsym(RTLD_NEXT, "Py_GetVersion");
}

// Whether the code at `address` lies in the same loaded object as `function`.
static int in_object_of(const void* address, version_function function) {
  Dl_info of_address, of_function;
  return dladdr(address, &of_address) && dladdr((const void*)function, &of_function) &&
         of_address.dli_fbase == of_function.dli_fbase;
}

const char* Py_GetVersion(void) {
  const version_function interpreter = interpreter_version();
  const char* reported = getenv("REPORTED_PYTHON_VERSION");
  if (reported && !in_object_of(__builtin_return_address(0), interpreter)) return reported;
  return interpreter();
}
