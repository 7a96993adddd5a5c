# The Windows downloads, sourced by scripts/windows.sh: for one architecture,
# a zip (both programs, README-windows.txt, LICENSE.txt) and an MSI installer
# made by wixl (Debian's msitools) from packaging/windows/Project1.wxs.
# Every time stamp is SOURCE_DATE_EPOCH (the last commit's), the zip's
# entries are sorted and every GUID is derived from the version and the
# architecture, so the same programs give the same bytes.

# A GUID that only NAME decides: SHA-1 of a fixed prefix and NAME, shaped as
# a name-based UUID (version 5), in the upper case Windows Installer wants.
windows_guid() {
  local h
  h=$(printf 'io.github.project1.Project1/%s' "$1" | sha1sum | cut -c1-32)
  h=${h:0:12}5${h:13:3}$(printf '%x' $(( (0x${h:16:1} & 3) | 8 )))${h:17:15}
  printf '{%s-%s-%s-%s-%s}' "${h:0:8}" "${h:8:4}" "${h:12:4}" "${h:16:4}" "${h:20:12}" | tr 'a-f' 'A-F'
}

windows_version() {
  local version
  version=$(sed -n 's/^project(Project1 VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  [ -n "$version" ] || { echo "windows-package: no version in CMakeLists.txt" >&2; return 1; }
  echo "$version"
}

# A text file with CR LF line ends, as Notepad before Windows 10 wants them.
windows_text() {
  sed -e 's/\r$//' -e 's/$/\r/' "$1"
}

# windows_package ARCH BUILD OUT: makes OUT/Project1-<version>-ARCH.zip and
# .msi from BUILD's Project1.exe and project1-cli.exe. Needs zip, wixl,
# msitools (msibuild) and faketime.
windows_package() {
  local arch=$1 build=$2 out=$3 version name stage msi_arch template bits
  version=$(windows_version) || return 1
  [ -n "${SOURCE_DATE_EPOCH:-}" ] || { echo "windows-package: SOURCE_DATE_EPOCH is not set" >&2; return 1; }
  case $arch in
    x86_64) msi_arch=x64 template=x64 bits=64-bit ;;
    i686) msi_arch=x86 template=Intel bits=32-bit ;;
    *) echo "windows-package: unknown architecture $arch" >&2; return 1 ;;
  esac
  name=Project1-$version-$arch
  mkdir -p "$out"
  stage=$(mktemp -d)
  mkdir "$stage/$name"
  cp "$build/app/win32/Project1.exe" "$build/cli/project1-cli.exe" "$stage/$name/"
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@BITS@/$bits/g" packaging/windows/README-windows.txt \
    >"$stage/readme.txt"
  windows_text "$stage/readme.txt" >"$stage/$name/README-windows.txt"
  windows_text LICENSE >"$stage/$name/LICENSE.txt"
  rm "$stage/readme.txt"
  cp app/win32/Project1.ico "$stage/Project1.ico"
  # zip keeps the mode and the time (in local time: hence TZ=UTC); -X leaves
  # out the owner and the extra time fields, -D the folder entries.
  chmod 0644 "$stage/$name"/* "$stage/Project1.ico"
  touch -d "@$SOURCE_DATE_EPOCH" "$stage/$name"/* "$stage/Project1.ico"
  rm -f "$out/$name.zip" "$out/$name.msi"
  (cd "$stage" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -9 -q "$stage/$name.zip" -@) \
    || { rm -rf "$stage"; echo "windows-package: zip failed" >&2; return 1; }
  mv "$stage/$name.zip" "$out/"

  # The product code changes with each version (a major upgrade replaces the
  # older one); the upgrade code and the components' GUIDs never do. wixl
  # writes the clock's time into the summary and a random package code: it
  # runs with the clock stopped at SOURCE_DATE_EPOCH (faketime), and msibuild
  # sets the package code afterwards, which keeps the times.
  # wixl finds the files relative to the .wxs only: it runs in the stage.
  cp packaging/windows/Project1.wxs "$stage/"
  local msi=$stage/$name.msi when
  when=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
  if ! TZ=UTC faketime -f "$when" wixl -a "$msi_arch" -o "$msi" \
      -D Version="$version" -D Arch="$arch" -D Stage="$name" \
      -D ProductCode="$(windows_guid "$arch/product/$version")" \
      -D UpgradeCode="$(windows_guid "$arch/upgrade")" \
      -D GuidWindow="$(windows_guid "$arch/component/Project1.exe")" \
      -D GuidCli="$(windows_guid "$arch/component/project1-cli.exe")" \
      -D GuidDocs="$(windows_guid "$arch/component/docs")" \
      -D GuidPath="$(windows_guid "$arch/component/path")" \
      "$stage/Project1.wxs" 2>"$stage/wixl.log"; then
    cat "$stage/wixl.log" >&2
    rm -rf "$stage"
    echo "windows-package: wixl failed" >&2
    return 1
  fi
  # The PATH entry: "=-*" sets the system's variable on install and takes
  # the folder out again on removal; "[~];" appends it.
  local q='`'
  if ! TZ=UTC faketime -f "$when" msibuild "$msi" \
      -q "CREATE TABLE ${q}Environment${q} (${q}Environment${q} CHAR(72) NOT NULL, ${q}Name${q} CHAR(255) NOT NULL LOCALIZABLE, ${q}Value${q} CHAR(255) LOCALIZABLE, ${q}Component_${q} CHAR(72) NOT NULL PRIMARY KEY ${q}Environment${q})" \
      -q "INSERT INTO ${q}Environment${q} (${q}Environment${q}, ${q}Name${q}, ${q}Value${q}, ${q}Component_${q}) VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Path')" \
      -q "INSERT INTO ${q}InstallExecuteSequence${q} (${q}Action${q}, ${q}Sequence${q}) VALUES ('RemoveEnvironmentStrings', 3300)" \
      -q "INSERT INTO ${q}InstallExecuteSequence${q} (${q}Action${q}, ${q}Sequence${q}) VALUES ('WriteEnvironmentStrings', 5200)" \
      -s "Project1 $version ($arch)" "The Project1 developers" "$template;1033" \
         "$(windows_guid "$arch/package/$version/$SOURCE_DATE_EPOCH")"; then
    rm -rf "$stage"
    echo "windows-package: msibuild failed" >&2
    return 1
  fi
  mv "$stage/$name.msi" "$out/"
  rm -rf "$stage"
}

# windows_check_cli_resources EXE ARCH: the command-line program's version
# (resource type 16) with this version and name, and its manifest (24),
# which runs it as the invoker and leaves the ANSI code page alone (no
# activeCodePage: the programs send that code page's bytes on purpose).
windows_check_cli_resources() {
  local exe=$1 arch=$2 version types want rsrc bad=0
  version=$(windows_version) || return 1
  types=" $("$arch-w64-mingw32-objdump" -p "$exe" | sed -n 's/^[0-9a-f]\{3\}   Entry: ID: 0x0000\([0-9a-f]\{2\}\),.*/\1/p' | tr '\n' ' ')"
  for want in 10 18; do
    case "$types" in *" $want "*) ;; *) echo "windows-package: $exe has no resource of type 0x$want (types:$types)" >&2; return 1 ;; esac
  done
  rsrc=$(mktemp)
  "$arch-w64-mingw32-objcopy" -O binary --only-section=.rsrc "$exe" "$rsrc"
  grep -q 'level="asInvoker"' "$rsrc" || { echo "windows-package: $exe: the manifest lacks asInvoker" >&2; bad=1; }
  if grep -qi "<activeCodePage" "$rsrc"; then echo "windows-package: $exe: the manifest sets a code page" >&2; bad=1; fi
  for want in ProductVersion "$version" OriginalFilename project1-cli.exe; do
    "$arch-w64-mingw32-strings" -el "$rsrc" | grep -qxF "$want" || { echo "windows-package: $exe: the version lacks $want" >&2; bad=1; }
  done
  rm -f "$rsrc"
  [ $bad -eq 0 ] || return 1
  echo "windows-package: $arch: project1-cli.exe has its version ($version) and manifest (resource types:$types)" >&2
}

# windows_check_package OUT ARCH BUILD: reads OUT's zip and MSI for ARCH
# back: the zip's entries in order, its text files in CR LF, the programs in
# both the same bytes as BUILD's; the MSI's tables (files, Start-menu
# shortcut with the icon, registry, the PATH entry in its own feature, the
# uninstall entry's icon, the product code).
windows_check_package() {
  local out=$1 arch=$2 build=$3 version name zip msi tmp got want f bad=0
  version=$(windows_version) || return 1
  name=Project1-$version-$arch
  out=$(cd "$out" && pwd) || return 1
  zip=$out/$name.zip msi=$out/$name.msi
  tmp=$(mktemp -d)
  fail() { echo "windows-package: $*" >&2; bad=1; }

  got=$(unzip -Z1 "$zip" | tr '\n' ' ')
  want="$name/LICENSE.txt $name/Project1.exe $name/README-windows.txt $name/project1-cli.exe "
  [ "$got" = "$want" ] || fail "$zip holds: $got; expected: $want"
  unzip -q "$zip" -d "$tmp/zip" || fail "$zip does not unpack"
  msiextract -C "$tmp/msi" "$msi" >/dev/null || fail "$msi: msiextract failed"
  # msiextract names the 64-bit Program Files folder "", the 32-bit one by its name.
  local where=Project1
  [ "$arch" = i686 ] && where="Program Files/Project1"
  for f in app/win32/Project1.exe cli/project1-cli.exe; do
    cmp -s "$build/$f" "$tmp/zip/$name/${f##*/}" || fail "$zip: ${f##*/} is not the one built"
    cmp -s "$build/$f" "$tmp/msi/$where/${f##*/}" || fail "$msi: ${f##*/} is not the one built"
  done
  for f in README-windows.txt LICENSE.txt; do
    [ "$(grep -vc $'\r$' "$tmp/zip/$name/$f")" = 0 ] || fail "$zip: $f has lines without CR LF"
    [ "$(tail -c1 "$tmp/zip/$name/$f" | od -An -c | tr -d ' ')" = '\n' ] || fail "$zip: $f does not end with a line end"
    cmp -s "$tmp/zip/$name/$f" "$tmp/msi/$where/$f" || fail "$msi: $f differs from the zip's"
  done
  if grep -q '@[A-Z]*@' "$tmp/zip/$name/README-windows.txt"; then fail "$zip: README-windows.txt keeps a placeholder"; fi
  grep -qF "Project1-$version-$arch.msi" "$tmp/zip/$name/README-windows.txt" || fail "$zip: README-windows.txt does not name $name.msi"

  # Each expected row, tab-separated as msiinfo export prints it.
  row() {
    local table=$1 line=$2
    # (msiinfo writes a table's binary streams into a folder of the current one)
    (cd "$tmp" && msiinfo export "$msi" "$table") | tr -d '\r' | grep -qxF "$line" || fail "$msi: no row \"$line\" in $table"
  }
  local t=$'\t'
  for f in "Project1.exe${t}Window${t}Project1.exe" "project1_cli.exe${t}Cli${t}project1-cli.exe" \
           "README_windows.txt${t}Docs${t}README-windows.txt" "LICENSE.txt${t}Docs${t}LICENSE.txt"; do
    msiinfo export "$msi" File | cut -f1-3 | grep -qxF "$f" || fail "$msi: no file \"$f\""
  done
  [ "$(msiinfo export "$msi" File | tail -n +4 | wc -l)" = 4 ] || fail "$msi: not exactly four files"
  msiinfo export "$msi" Shortcut | cut -f2-5,9,10 | grep -qxF "ProgramMenuFolder${t}Project1${t}Window${t}Main${t}Project1.ico${t}0" \
    || fail "$msi: no Start-menu shortcut to Project1.exe with its icon"
  row Icon "Project1.ico${t}Icon.Project1.ico"
  row Property "ARPPRODUCTICON${t}Project1.ico"
  row Property "ProductCode${t}$(windows_guid "$arch/product/$version")"
  row Property "UpgradeCode${t}$(windows_guid "$arch/upgrade")"
  row Property "ProductVersion${t}$version"
  row Registry "RegInstallDir${t}2${t}Software\\Project1${t}InstallDir${t}[INSTALLDIR]${t}Window"
  row Environment "PATH${t}=-*PATH${t}[~];[INSTALLDIR]${t}Path"
  row FeatureComponents "CliOnPath${t}Path"
  row FeatureComponents "Main${t}Cli"
  row InstallExecuteSequence "WriteEnvironmentStrings${t}${t}5200"
  row InstallExecuteSequence "RemoveEnvironmentStrings${t}${t}3300"
  msiinfo suminfo "$msi" | grep -qxF "Revision number (UUID): $(windows_guid "$arch/package/$version/$SOURCE_DATE_EPOCH")" \
    || fail "$msi: the package code is not the derived one"
  TZ=UTC msiinfo suminfo "$msi" | grep -qx "Created: $(LC_ALL=C TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%a %b %e %H:%M:%S %Y')" \
    || fail "$msi: its time is not SOURCE_DATE_EPOCH's: $(msiinfo suminfo "$msi" | grep Created)"
  rm -rf "$tmp"
  [ $bad -eq 0 ] || return 1
  echo "windows-package: $arch: $name.zip ($(du -k "$zip" | cut -f1) KiB) and $name.msi ($(du -k "$msi" | cut -f1) KiB) read back" >&2
}

# windows_try_msi MSI ARCH WINE: installs MSI into the running Wine prefix
# (WINEPREFIX, with an X screen in DISPLAY) as a user would, msiexec /i /qn;
# checks the files, the Start-menu shortcut, the registry, the uninstall
# entry and the PATH entry; for x86_64 (32-bit code cannot run under wine64)
# runs project1-cli.exe --version, by its path and through the PATH, and
# starts Project1.exe until its window shows. Then removes it with
# msiexec /x and checks that all of it is gone; installs it once more with
# ADDLOCAL=Main (the PATH stays as it was) and removes it again.
windows_try_msi() {
  local msi=$1 arch=$2 wine=$3 version code pf dir lnk winmsi view out pid i bad=0 log
  version=$(windows_version) || return 1
  code=$(windows_guid "$arch/product/$version")
  case $arch in
    x86_64) pf="Program Files" view=/reg:64 ;;
    i686) pf="Program Files (x86)" view=/reg:32 ;;
  esac
  dir="$WINEPREFIX/drive_c/$pf/Project1"
  # Windows puts a machine-wide shortcut into ProgramData's Start menu; Wine
  # 8's msiexec into the user's, whatever ALLUSERS says: either is the menu.
  local menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs" \
               "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs)
  log=$(mktemp)
  fail() { echo "windows-package: $arch under Wine: $*" >&2; bad=1; }
  reg_value() { timeout 60 "$wine" reg query "$1" /v "$2" "$view" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
  local uninstall="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code"
  local environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
  local folder="C:\\$pf\\Project1\\"

  winmsi=$(timeout 60 "$wine" winepath -w "$msi" 2>/dev/null | tr -d '\r')
  if ! timeout 300 "$wine" msiexec /i "$winmsi" /qn >"$log" 2>&1; then
    fail "msiexec /i failed"; cat "$log" >&2; rm -f "$log"; return 1
  fi
  for f in Project1.exe project1-cli.exe README-windows.txt LICENSE.txt; do
    [ -f "$dir/$f" ] || fail "no $pf/Project1/$f"
  done
  lnk=$(find "${menus[@]}" -maxdepth 1 -name Project1.lnk 2>/dev/null | head -n1)
  if [ -n "$lnk" ]; then
    # The shortcut names the program (UTF-16 in the .lnk).
    grep -qa 'Project1.exe' <(strings -a "$lnk"; strings -a -el "$lnk") || fail "the Start-menu shortcut does not lead to Project1.exe"
  else
    fail "no Start-menu shortcut Project1.lnk in ${menus[*]}"
  fi
  [ "$(reg_value 'HKLM\Software\Project1' InstallDir)" = "$folder" ] || fail "HKLM\\Software\\Project1 InstallDir is not $folder"
  [ "$(reg_value "$uninstall" DisplayName)" = Project1 ] || fail "no uninstall entry $uninstall"
  [ "$(reg_value "$uninstall" DisplayVersion)" = "$version" ] || fail "the uninstall entry's version is not $version"
  case ";$(reg_value "$environment" PATH);" in *";$folder;"*) ;; *) fail "$folder is not on the system's PATH: $(reg_value "$environment" PATH)" ;; esac

  if [ "$arch" = x86_64 ]; then
    out=$(timeout 60 "$wine" "$dir/project1-cli.exe" --version 2>&1 | tr -d '\r')
    [ "$out" = "project1-cli $version" ] || fail "project1-cli.exe --version said: $out"
    out=$(timeout 60 "$wine" cmd /c project1-cli --version 2>&1 | tr -d '\r')
    [ "$out" = "project1-cli $version" ] || fail "project1-cli --version through the PATH said: $out"
    # The window (its caption is Form1) mapped on the screen.
    "$wine" "$dir/Project1.exe" >"$log" 2>&1 &
    pid=$!
    local shown=0 id
    for i in $(seq 120); do
      for id in $(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Form1\":" { print $1 }'); do
        xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" && shown=1
      done
      [ $shown = 1 ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    [ $shown = 1 ] || { fail "the installed Project1.exe showed no window"; cat "$log" >&2; }
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi

  if ! timeout 300 "$wine" msiexec /x "$winmsi" /qn >"$log" 2>&1; then
    fail "msiexec /x failed"; cat "$log" >&2
  fi
  [ ! -e "$dir" ] || fail "$pf/Project1 is still there after msiexec /x: $(ls "$dir")"
  [ -z "$(find "${menus[@]}" -maxdepth 1 -name Project1.lnk 2>/dev/null)" ] || fail "the Start-menu shortcut is still there after msiexec /x"
  [ -z "$(reg_value "$uninstall" DisplayName)" ] || fail "the uninstall entry is still there after msiexec /x"
  [ -z "$(reg_value 'HKLM\Software\Project1' InstallDir)" ] || fail "HKLM\\Software\\Project1 is still there after msiexec /x"
  case ";$(reg_value "$environment" PATH);" in *";$folder;"*) fail "$folder is still on the PATH after msiexec /x" ;; esac

  # Without the optional feature: the programs, but the PATH as it was.
  if ! timeout 300 "$wine" msiexec /i "$winmsi" /qn ADDLOCAL=Main >"$log" 2>&1; then
    fail "msiexec /i ADDLOCAL=Main failed"; cat "$log" >&2
  fi
  [ -f "$dir/project1-cli.exe" ] || fail "ADDLOCAL=Main: no project1-cli.exe"
  case ";$(reg_value "$environment" PATH);" in *";$folder;"*) fail "ADDLOCAL=Main: $folder is on the PATH all the same" ;; esac
  timeout 300 "$wine" msiexec /x "$winmsi" /qn >"$log" 2>&1 || { fail "msiexec /x after ADDLOCAL=Main failed"; cat "$log" >&2; }
  [ ! -e "$dir" ] || fail "$pf/Project1 is still there after the second msiexec /x"
  rm -f "$log"
  [ $bad -eq 0 ] || return 1
  echo "windows-package: $arch: $(basename "$msi") installed, $( [ "$arch" = x86_64 ] && echo 'run, ')removed, installed without the PATH entry and removed under Wine" >&2
}

# windows_make_packages BUILD OUT: the zip and MSI of both architectures from
# BUILD-x86_64 and BUILD-i686 into OUT; then both programs built again from
# scratch in BUILD-ARCH-again, packed from there into OUT-again and compared
# byte for byte; then read back.
windows_make_packages() {
  local build=$1 out=$2 arch ext version again=$2-again rebuild sqlite
  local started=$SECONDS
  version=$(windows_version) || return 1
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) \
      || SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp) || return 1
  fi
  export SOURCE_DATE_EPOCH
  rm -rf "$out" "$again"
  for arch in x86_64 i686; do
    windows_package "$arch" "$build-$arch" "$out" || return 1
    rebuild=$build-$arch-again
    rm -rf "$rebuild"
    # The same SQLite source as the first build, so that run and report are in both.
    sqlite=$(sed -n 's/^PROJECT1_SQLITE_AMALGAMATION:PATH=//p' "$build-$arch/CMakeCache.txt")
    if ! { cmake -S . -B "$rebuild" --toolchain "cmake/mingw-w64-$arch.cmake" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
           -DPROJECT1_SQLITE_AMALGAMATION="$sqlite" \
           && cmake --build "$rebuild" -j"$(nproc)" --target Project1 project1-cli; } >"$build-$arch-again.log" 2>&1; then
      tail -n 30 "$build-$arch-again.log" >&2
      echo "windows-package: the second build for $arch failed" >&2
      return 1
    fi
    windows_package "$arch" "$rebuild" "$again" || return 1
    for ext in zip msi; do
      if ! cmp "$out/Project1-$version-$arch.$ext" "$again/Project1-$version-$arch.$ext" >&2; then
        echo "windows-package: Project1-$version-$arch.$ext came out different the second time" >&2
        return 1
      fi
    done
    windows_check_package "$out" "$arch" "$build-$arch" || return 1
  done
  rm -rf "$again" "$build-x86_64-again" "$build-i686-again" "$build-x86_64-again.log" "$build-i686-again.log"
  echo "windows-package: built and made twice, the same bytes (SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH, $(( SECONDS - started )) s): $(cd "$out" && ls | tr '\n' ' ')in $out" >&2
}

# windows_try_packages OUT WINE: windows_try_msi for both architectures.
windows_try_packages() {
  local out=$1 wine=$2 version arch status=0
  version=$(windows_version) || return 1
  for arch in x86_64 i686; do
    windows_try_msi "$out/Project1-$version-$arch.msi" "$arch" "$wine" || status=1
  done
  return $status
}
