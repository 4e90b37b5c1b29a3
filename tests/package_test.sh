#!/usr/bin/env bash
# The packages that scripts/package made, as a user gets them:
#   the .deb: lintian finds no error; installed with dpkg into a throwaway root (as root; as
#   another user only unpacked), the command there shows its version, finds its module without
#   --module and writes the demo; the LV2 tools, given the root's /usr/lib/lv2 and LV2's core
#   bundle only, list the plugin and show it as a delay with the demo's presets; the installed
#   VST3 bundle and CLAP plugin load in the project's own hosts, the VST3 with the table's bits;
#   the man page and documents are there; removing the package leaves nothing behind;
#   the zip: Module.dll is the one the windows preset built and tested, byte for byte; the guide
#   names every pin the module reports, says it is a 32-bit module, and the licence is ours;
#   the x64 zip: the VST3 bundle and the CLAP plugin are the ones the windows64 preset built and
#   tested, byte for byte, needing only system DLLs; the install page names the system's VST3 and
#   CLAP folders;
#   the web package's tarball and the site's zip hold what the web preset staged and tested;
#   SHA256SUMS matches all five.
# Usage: tests/package_test.sh [PACKAGES_DIR]   (default build/packages)
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
packages=${1:-$repo/build/packages}
tested_dll=$repo/build/windows/bin/Module.dll
tested_vst3=$repo/build/windows64/vst3/bundles/Quillmoor.vst3/Contents/x86_64-win/Quillmoor.vst3
tested_clap=$repo/build/windows64/clap/bundles/Quillmoor.clap
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmoor-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0 failed=0 skipped=0
# check NAME COMMAND...: runs the command, its output kept in $work/out.
check() {
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok      $name"
  else
    failed=$((failed + 1)); echo "FAILED  $name"; sed 's/^/        /' "$work/out" | tail -20
  fi
}
skip() { skipped=$((skipped + 1)); echo "skipped $1"; }

shopt -s nullglob
debs=("$packages"/quillmoor_*_amd64.deb)
zips=("$packages"/quillmoor-*-windows-x86.zip)
zips64=("$packages"/quillmoor-*-windows-x64.zip)
tgzs=("$packages"/quillmoor-*.tgz)
sites=("$packages"/quillmoor-*-web.zip)
shopt -u nullglob
if [ "${#debs[@]}" -ne 1 ] || [ "${#zips[@]}" -ne 1 ] || [ "${#zips64[@]}" -ne 1 ] ||
  [ "${#tgzs[@]}" -ne 1 ] || [ "${#sites[@]}" -ne 1 ]; then
  echo "package test: expected one .deb, one Windows zip of each kind, one .tgz and one web zip" \
    "in $packages (run scripts/package)" >&2
  exit 1
fi
deb=${debs[0]} zip=${zips[0]} zip64=${zips64[0]} tgz=${tgzs[0]} site=${sites[0]}
version=$(dpkg-deb -f "$deb" Version)
root=$work/root
command=$root/usr/bin/quillmoor
lv2_path=$root/usr/lib/lv2:$work/lv2-core
uri=https://quillmoor.example.org/lv2/quillmoor

sums() { cd "$packages" && sha256sum --quiet -c SHA256SUMS && [ "$(wc -l <SHA256SUMS)" -eq 5 ]; }
check "SHA256SUMS lists and matches the .deb, the three zips and the web package" sums
# Lintian leaves its temporary databases behind; in $work they go with it.
check "lintian reports no error" env TMPDIR="$work" lintian --fail-on error "$deb"

installed_with_dpkg=0
install_deb() {
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # The throwaway root has none of the libraries the package depends on; this machine has.
  dpkg --root="$root" --force-depends -i "$deb"
}
if [ "$(id -u)" -eq 0 ]; then
  check "dpkg installs the .deb into a throwaway root" install_deb
  installed_with_dpkg=1
else
  check "dpkg unpacks the .deb (not root: not installed)" dpkg -x "$deb" "$root"
fi

check "the command shows its version" grep -qx "quillmoor $version" <("$command" --version)
# The module found is the installed one.
found_module() {
  "$command" info | tee /dev/stderr |
    grep -qx "Library: *$root/usr/lib/x86_64-linux-gnu/quillmoor/quillmoor.so"
}
check "the command finds the installed module without --module" found_module
demo() {
  (cd "$work" && "$command" demo demo) &&
    for f in phrase.wav mono-echoes.wav mono-echoes.png; do [ -s "$work/demo/$f" ] || return 1; done
}
check "the installed command writes the demo" demo

# The root's LV2 folder and LV2's core bundle (for the class's label), nothing else.
mkdir -p "$work/lv2-core"
ln -s /usr/lib/lv2/core.lv2 "$work/lv2-core/core.lv2"
check "lv2ls lists the plugin" grep -qx "$uri" <(LV2_PATH=$lv2_path lv2ls)
lv2info_delay() {
  local info titles
  info=$(LV2_PATH=$lv2_path lv2info "$uri") || return 1
  echo "$info" | grep -q "Class: *Delay Plugin" || { echo "not a delay: $info"; return 1; }
  titles=$("$command" demo --list-settings | tail -n +2 | cut -f2)
  [ -n "$titles" ] || return 1
  while IFS= read -r title; do
    echo "$info" | grep -qF "$title" || { echo "preset \"$title\" missing"; return 1; }
  done <<<"$titles"
}
check "lv2info shows a delay with the demo's presets" lv2info_delay

# The plugins for DAWs, where hosts look for them, through the project's own hosts (as the native
# preset built them).
vst3_bundle=$root/usr/lib/vst3/Quillmoor.vst3
clap_plugin=$root/usr/lib/clap/Quillmoor.clap
plugin_files() {
  [ -f "$vst3_bundle/Contents/x86_64-linux/Quillmoor.so" ] && [ -f "$clap_plugin" ] || return 1
  [ "$(cd "$vst3_bundle" && find . -type f)" = "./Contents/x86_64-linux/Quillmoor.so" ] ||
    { echo "bundle: $(cd "$vst3_bundle" && find . -type f)"; return 1; }
  [ "$(nm -D --defined-only "$vst3_bundle/Contents/x86_64-linux/Quillmoor.so" | awk '{print $3}' |
    sort | tr '\n' ' ')" = "GetPluginFactory ModuleEntry ModuleExit " ] || return 1
  [ "$(nm -D --defined-only "$clap_plugin" | awk '{print $3}')" = "clap_entry" ]
}
check "the VST3 bundle is in /usr/lib/vst3 and the CLAP plugin in /usr/lib/clap" plugin_files
vst3_host=$repo/build/native/bin/vst3_plugin_test
clap_host=$repo/build/native/bin/clap_plugin_test
if [ -x "$vst3_host" ] && [ -x "$clap_host" ]; then
  installed_vst3() {
    QUILLMOOR_VST3_BUNDLE=$vst3_bundle "$vst3_host" --gtest_brief=1 \
      --gtest_filter='Factory.*:Audio.*:State.*:Presets.*'
  }
  check "the installed VST3 loads and gives the table's bits in the test host" installed_vst3
  installed_clap() {
    QUILLMOOR_CLAP_PLUGIN=$clap_plugin "$clap_host" --gtest_brief=1 \
      --gtest_filter='ClapPlugin.GivesTheCommandsBitsAtEveryBlockSize:ClapPlugin.State*'
  }
  check "the installed CLAP plugin gives the command's bits in the test host" installed_clap
else
  skip "the installed plugins in the test hosts (no native build with the tests)"
fi

man_page() {
  local page
  page=$(gzip -dc "$root/usr/share/man/man1/quillmoor.1.gz") || return 1
  echo "$page" | grep -q '^\.TH QUILLMOOR "1"' || return 1
  for c in info render demo; do echo "$page" | grep -q "^\.SS \"quillmoor $c\"" || return 1; done
  # Options with two names read as help2man lists them: "-h, --help".
  echo "$page" | grep -qF '\fB\-h\fR, \fB\-\-help\fR' || return 1
  ! echo "$page" | grep -q "$repo"  # no build path
}
check "the man page covers every command, with no build path" man_page
docs() {
  local d=$root/usr/share/doc/quillmoor
  cmp "$d/README.md" "$repo/README.md" && cmp "$d/LICENSE" "$repo/LICENSE" &&
    [ -s "$d/copyright" ] && [ -s "$d/changelog.gz" ] || return 1
  local manual
  for manual in module command plugins plugins-daw plugins-clap; do cmp "$d/docs/$manual.md" "$repo/docs/$manual.md" || return 1; done
}
check "README, its manuals, LICENSE, copyright and changelog are in /usr/share/doc/quillmoor" docs

unzip_check() {
  mkdir -p "$work/zip" && (cd "$work/zip" && cmake -E tar xf "$zip") || return 1
  local dir=$work/zip/quillmoor-$version-windows-x86
  [ "$(cd "$dir" && ls)" = "$(printf 'LICENSE\nModule.dll\nQuillmoor-install.html')" ] ||
    { echo "contents: $(ls "$dir")"; return 1; }
  cmp "$dir/Module.dll" "$tested_dll" && cmp "$dir/LICENSE" "$repo/LICENSE"
}
check "the zip holds the tested Module.dll, the guide and the licence" unzip_check
# No debug sections in what users get.
dll_stripped() {
  ! i686-w64-mingw32-objdump -h "$work/zip/quillmoor-$version-windows-x86/Module.dll" | grep -q '\.debug'
}
check "the zip's Module.dll carries no debug sections" dll_stripped
deb_stripped() {
  local f
  for f in "$root/usr/bin/quillmoor" "$root/usr/lib/x86_64-linux-gnu/quillmoor/quillmoor.so" \
    "$root/usr/lib/lv2/quillmoor.lv2/quillmoor.so" "$vst3_bundle/Contents/x86_64-linux/Quillmoor.so" \
    "$clap_plugin"; do
    file -bL "$f" | grep -q ', stripped' || { echo "$f: $(file -bL "$f")"; return 1; }
  done
}
check "the .deb's programs and libraries are stripped" deb_stripped
guide() {
  local page=$work/zip/quillmoor-$version-windows-x86/Quillmoor-install.html labels
  grep -q "32-bit" "$page" || return 1
  # The pins as the installed command reads them through the module's exports, in order.
  labels=$("$command" info | sed -n '/^  #  *Label/,/^$/p' | tail -n +2 | sed '/^$/d' |
    sed -E 's/^ +[0-9]+ +(.+[^ ]) +(in|out) +.*/\1/')
  [ "$(echo "$labels" | wc -l)" -eq 12 ] || { echo "pins: $labels"; return 1; }
  diff <(echo "$labels") <(sed -n 's|^<tr><td>[0-9]*</td><td>\([^<]*\)</td>.*|\1|p' "$page")
}
check "the guide's pin table lists the module's pins in order" guide

# The x64 zip: the plugins for 64-bit Windows hosts, as the windows64 preset built and tested
# them.
unzip64_check() {
  mkdir -p "$work/zip64" && (cd "$work/zip64" && cmake -E tar xf "$zip64") || return 1
  local dir=$work/zip64/quillmoor-$version-windows-x64
  [ "$(cd "$dir" && find . -type f | sort)" = "$(printf '%s\n' ./LICENSE ./Quillmoor-install.html \
    ./Quillmoor.clap ./Quillmoor.vst3/Contents/x86_64-win/Quillmoor.vst3)" ] ||
    { echo "contents: $(cd "$dir" && find . -type f | sort)"; return 1; }
  cmp "$dir/Quillmoor.vst3/Contents/x86_64-win/Quillmoor.vst3" "$tested_vst3" &&
    cmp "$dir/Quillmoor.clap" "$tested_clap" && cmp "$dir/LICENSE" "$repo/LICENSE"
}
check "the x64 zip holds the tested VST3 bundle and CLAP plugin, the page and the licence" \
  unzip64_check
plugins64_alone() {
  local dir=$work/zip64/quillmoor-$version-windows-x64 f dlls
  for f in "$dir/Quillmoor.vst3/Contents/x86_64-win/Quillmoor.vst3" "$dir/Quillmoor.clap"; do
    x86_64-w64-mingw32-objdump -h "$f" | grep -q '\.debug' && { echo "$f: debug sections"; return 1; }
    dlls=$(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\tDLL Name: //p' | sort | tr '\n' ' ')
    [ "$dlls" = "KERNEL32.dll msvcrt.dll " ] || { echo "$f imports $dlls"; return 1; }
  done
}
check "the x64 plugins are stripped and need only KERNEL32 and msvcrt" plugins64_alone
page64() {
  local page=$work/zip64/quillmoor-$version-windows-x64/Quillmoor-install.html
  grep -qF 'C:\Program Files\Common Files\VST3' "$page" &&
    grep -qF 'C:\Program Files\Common Files\CLAP' "$page" && grep -qF "Quillmoor $version" "$page"
}
check "the x64 install page names the system's VST3 and CLAP folders" page64

# The web package: npm's tarball of the staged package the web preset's tests ran on, file for
# file, at the version of the .deb.
tgz_check() {
  local dir=$work/tgz staged=$repo/build/web/package name
  mkdir -p "$dir" && tar -xzf "$tgz" -C "$dir" || return 1
  [ "$(basename "$tgz")" = "quillmoor-$version.tgz" ] || return 1
  for name in "$staged"/*; do cmp "$name" "$dir/package/${name##*/}" || return 1; done
  [ "$(ls "$dir/package" | wc -l)" -eq "$(ls "$staged" | wc -l)" ]
}
check "the web package's tarball holds the staged, tested package" tgz_check

# The page as a static site: the folder the browser tests ran on, file for file.
site_check() {
  local dir=$work/site staged=$repo/build/web/site
  mkdir -p "$dir" && (cd "$dir" && cmake -E tar xf "$site") || return 1
  dir=$dir/quillmoor-$version-web
  [ -d "$dir" ] || { echo "no folder quillmoor-$version-web in $(basename "$site")"; return 1; }
  diff -r "$staged" "$dir"
}
check "the web zip holds the page's site that the browser tests ran on" site_check

if [ "$installed_with_dpkg" -eq 1 ]; then
  remove() {
    dpkg --root="$root" --purge quillmoor || return 1
    local left
    left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
      -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
    [ -z "$left" ] || { echo "left behind:"; echo "$left"; return 1; }
    ! ls "$root/var/lib/dpkg/info" | grep -q '^quillmoor\.'
  }
  check "removing the package leaves nothing behind" remove
else
  skip "removing the package leaves nothing behind (needs root)"
fi

echo "package test: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
