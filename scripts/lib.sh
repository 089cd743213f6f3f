# Set-up steps shared by the project's commands. Each step does nothing when
# what it provides is already there, so the commands can run again and again.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"
# The module built with AddressSanitizer and UndefinedBehaviorSanitizer.
asan_venv="$root/.venv-asan"
# The project with the oldest packages it supports: Selenium 3.141, the last
# release of the version-3 interface (which needs urllib3 1.x), and pandas 1.5
# (which needs numpy 1.x).
oldest_venv="$root/.venv-oldest"
oldest_requirements=("selenium==3.141.0" "urllib3<2" "pandas==1.5.3" "numpy<2")
# Builds of the module serialize on this lock, so that two commands started
# at once never build into the same build folder together.
build_lock="/tmp/korvantis-build.lock"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages named that are not installed yet.
ensure_apt_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# A fingerprint of everything the built module depends on.
source_fingerprint() {
  (cd "$root" && git ls-files -z --cached --others --exclude-standard -- src CMakeLists.txt pyproject.toml korvantis.pyi | sort -z |
    xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}

# Creates a virtual environment at the path given unless there is one. One
# outside .venv keeps git away with a .gitignore of its own.
ensure_python_env() {
  local dir="$1"
  [ -x "$dir/bin/python" ] || python3 -m venv "$dir"
  [ "$dir" = "$venv" ] || [ -f "$dir/.gitignore" ] || echo '*' >"$dir/.gitignore"
}

# Installs the project into the environment at $1 with the extras $2 and the
# pip arguments that follow (further requirements, build settings), unless
# that very install is there already: the stamp records the sources'
# fingerprint, the extras and the arguments.
install_project() {
  local dir="$1" extras="$2" stamp="$1/.korvantis-installed"
  shift 2
  local wanted
  wanted="$(source_fingerprint) [$extras]${*:+ $*}"
  [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ] && return 0
  echo "installing the project into ${dir#"$root"/}"
  "$dir/bin/python" -m pip install -qq --upgrade pip
  # -qq: errors only (a machine's pip settings may warn about every package).
  flock "$build_lock" "$dir/bin/python" -m pip install -qq "$root[$extras]" "$@"
  echo "$wanted" >"$stamp"
}

# Creates .venv and installs the project with the extras named (for example
# "test"), rebuilding the module only when its sources changed.
ensure_venv() {
  ensure_python_env "$venv"
  install_project "$venv" "$1"
}

# Creates .venv-asan with the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (with debug information, for readable reports),
# in a build folder of its own so that it never replaces the plain build.
ensure_asan_venv() {
  ensure_python_env "$asan_venv"
  KORVANTIS_SANITIZE=ON install_project "$asan_venv" "$1" \
    -C build-dir="build/asan/{wheel_tag}" -C cmake.build-type=RelWithDebInfo
  ensure_sanitized_launcher
}

# Creates .venv-oldest: the project with the oldest packages it supports.
ensure_oldest_venv() {
  ensure_python_env "$oldest_venv"
  install_project "$oldest_venv" "$1" "${oldest_requirements[@]}"
}

# Writes the text $2 into the file $1 unless it holds that already.
ensure_file() {
  [ "$(cat "$1" 2>/dev/null)" = "$2" ] || printf '%s\n' "$2" >"$1"
}

# .venv-asan/bin/python-sanitized: the environment's interpreter with the
# sanitizer runtimes loaded before anything else, which an interpreter not
# built with them needs for the module to load. Started through it, the
# interpreter names itself by the launcher (sys.executable), so the Python
# processes it starts get the runtimes too; a .pth file takes the preload out
# of its environment at start-up, so that no other program it starts does:
# ChromeDriver aborts with them (its memory map lies where ASan wants its
# shadow memory) and Chromium hangs.
ensure_sanitized_launcher() {
  local preload site
  preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  site="$("$asan_venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  ensure_file "$asan_venv/bin/python-sanitized" "#!/bin/bash
LD_PRELOAD=\"$preload\" exec -a \"\$0\" \"\$(dirname \"\$0\")/python\" \"\$@\""
  chmod +x "$asan_venv/bin/python-sanitized"
  ensure_file "$site/korvantis-sanitized.pth" "# Programs this interpreter starts do not get the sanitizer runtimes.
import os; os.environ.pop('LD_PRELOAD', None)"
}

# Runs a command (python-sanitized and its arguments) with the sanitizers'
# settings, and fails if it fails or if any AddressSanitizer report was
# written, even by a child process whose failure a test may have expected.
#   detect_leaks=0  the interpreter leaves memory to the system at exit by
#       design; references and memory are measured by tests/test_references.py.
#   log_path  AddressSanitizer writes each process's report into the folder
#       given as $1.
#   abort_on_error=1  a finding ends the process with SIGABRT, which no test
#       takes for an ordinary failure. UndefinedBehaviorSanitizer (a runtime
#       of its own beside AddressSanitizer here) writes to standard error
#       whatever log_path says, so run pytest with --capture=sys for its
#       report to reach the console.
#   PYTHONMALLOC=malloc  every Python object is a malloc block of its own, so
#       that an object used after its release, or read past its end, is caught
#       (with the interpreter's own allocator it is not).
run_sanitized() {
  local reports="$1" status=0
  shift
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1" \
    PYTHONMALLOC=malloc "$@" || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "AddressSanitizer reports (in ${reports#"$root"/}):"
    cat "$reports"/*
    [ "$status" -ne 0 ] || status=1
  fi
  return "$status"
}
