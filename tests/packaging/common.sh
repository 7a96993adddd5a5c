# Shared by the check_*.sh scripts here; sourced, not run.
# Arguments of both: BUILD_DIR APP_ID VERSION

build_dir=$1
app_id=$2
version=$3
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# need TOOL:PACKAGE... -- skip (77) when something is missing and we are not
# root; as root the missing package is an error of the set-up.
need() {
  local missing_pkgs=() t
  for t in "$@"; do
    command -v "${t%%:*}" >/dev/null 2>&1 || missing_pkgs+=("${t#*:}")
  done
  [ ${#missing_pkgs[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: missing Debian packages: ${missing_pkgs[*]}" >&2
    echo "      sudo apt-get install ${missing_pkgs[*]}" >&2
    exit 77
  fi
  echo "ERROR: missing Debian packages: ${missing_pkgs[*]} (scripts/deps.sh installs them)" >&2
  exit 1
}

# The files an installation holds, relative to its prefix, sorted.
expected_files() {
  {
    echo "bin/Project1"
    echo "bin/project1-cli"
    echo "bin/project1-simmodule"
    echo "bin/project1-station"
    echo "share/applications/$app_id.desktop"
    echo "share/applications/io.github.project1.Station.desktop"
    echo "share/icons/hicolor/scalable/apps/$app_id.svg"
    echo "share/metainfo/$app_id.metainfo.xml"
    echo "share/doc/project1/copyright"
    echo "share/doc/project1/changelog.gz"
    # One manual page per program, each page in packaging/man.
    local page
    for page in "$source_dir"/packaging/man/*.1; do
      echo "share/man/man1/$(basename "$page").gz"
    done
  } | LC_ALL=C sort
}

# Compares the list of files on stdin with expected_files (PREFIX prepended).
same_files() {
  local prefix=$1 got want
  got=$(LC_ALL=C sort)
  want=$(expected_files | sed "s|^|$prefix|")
  if [ "$got" = "$want" ]; then
    pass "exactly the expected files"
  else
    fail "file list differs (- expected, + found):"
    diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed 's/^</  -/; s/^>/  +/' >&2
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
