# Set-up steps shared by the project's commands. Each step does nothing when
# what it provides is already there, so the commands can run again and again.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"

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

# Creates .venv and installs the project with the extras named (for example
# "test"), rebuilding the module only when its sources changed.
ensure_venv() {
  local extras="$1" stamp="$venv/.korvantis-installed"
  [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
  local wanted
  wanted="$(source_fingerprint) [$extras]"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
    "$venv/bin/python" -m pip install -q "$root[$extras]"
    echo "$wanted" >"$stamp"
  fi
}
