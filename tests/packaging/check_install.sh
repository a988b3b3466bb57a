#!/usr/bin/env bash
# Checks of Vorblin's installed tree.
#   check_install.sh install ROOT BUILD-DIR [CMAKE]   installs BUILD-DIR into ROOT/usr (afresh)
#   check_install.sh WHAT ROOT VERSION         checks one aspect of ROOT/usr:
#     layout          only the expected folders, modes 755 for programs and folders, 644 otherwise
#     desktop         the desktop entry is valid and names the installed icon
#     metainfo        the AppStream data is valid, matches the desktop entry, names VERSION
#     icons           the icons are 24-bit PNGs of their folder's size
#     docs            copyright, changelog (latest entry VERSION), manual pages
#     vorblin         the window program is an installed executable
#     vorblin-render  the renderer runs and prints VERSION for --version
set -euo pipefail

what=$1
root=$2
prefix=$root/usr
id=org.vorblin.Vorblin
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
}

if [ "$what" = install ]; then
  rm -rf "$root"
  "${4:-cmake}" --install "$3" --prefix "$prefix" >/dev/null
  exit 0
fi
version=$3
[ -d "$prefix" ] || { echo "nothing installed in $prefix" >&2; exit 1; }

case $what in
layout)
  # Everything lands where a desktop and Debian look for it, nothing else.
  while IFS= read -r -d '' path; do
    rel=${path#"$prefix"/}
    case $rel in
      bin/vorblin | bin/vorblin-render | bin/vorblin-monitor | bin/vorblin-web | bin/vorblin-publish | \
      share/applications/$id.desktop | \
      lib/systemd/system/vorblin-web.service | share/vorblin/web/vorblin-web.default | \
      lib/systemd/system/vorblin-monitor@.service | share/vorblin/monitor/example.conf | \
      lib/systemd/system/vorblin-publish.service | share/vorblin/publish/example.conf | \
      share/metainfo/$id.metainfo.xml | share/icons/hicolor/*x*/apps/$id.png | \
      share/man/man1/*.1.gz | share/doc/vorblin/copyright | share/doc/vorblin/changelog.gz) ;;
      *) fail "unexpected file installed: $rel" ;;
    esac
    mode=$(stat -c %a "$path")
    case $rel in
      bin/*) [ "$mode" = 755 ] || fail "$rel has mode $mode, not 755" ;;
      *) [ "$mode" = 644 ] || fail "$rel has mode $mode, not 644" ;;
    esac
  done < <(find "$prefix" -type f -print0)
  while IFS= read -r -d '' dir; do
    mode=$(stat -c %a "$dir")
    [ "$mode" = 755 ] || fail "folder ${dir#"$root"} has mode $mode, not 755"
  done < <(find "$prefix" -type d -print0)
  if [ -n "$(find "$prefix" ! -type f ! -type d)" ]; then
    fail "links or special files installed: $(find "$prefix" ! -type f ! -type d)"
  fi
  ;;

desktop)
  desktop=$prefix/share/applications/$id.desktop
  [ -f "$desktop" ] || { fail "no $desktop"; finish; }
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $id.desktop"
  key() { sed -n "s/^$1=//p" "$desktop"; }
  [ "$(key Name)" = Vorblin ] || fail "Name is '$(key Name)'"
  [ "$(key Exec)" = vorblin ] || fail "Exec is '$(key Exec)'"
  [ "$(key Icon)" = "$id" ] || fail "Icon is '$(key Icon)'"
  [ -n "$(key 'Comment\[cs\]')" ] || fail "no Czech comment"
  [ -n "$(key Comment)" ] || fail "no English comment"
  [ "$(key Categories)" = "AudioVideo;Audio;Science;" ] || fail "Categories is '$(key Categories)'"
  for size in 16 32 64 128 256; do
    [ -f "$prefix/share/icons/hicolor/${size}x$size/apps/$(key Icon).png" ] ||
      fail "the icon named by the desktop entry is missing at ${size}x$size"
  done
  ;;

metainfo)
  metainfo=$prefix/share/metainfo/$id.metainfo.xml
  [ -f "$metainfo" ] || { fail "no $metainfo"; finish; }
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate rejects the metainfo"
  # The tree check also finds the desktop entry that <launchable> names.
  appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree rejects the tree"
  newest=$(grep -o '<release [^>]*version="[^"]*"' "$metainfo" | head -n1 | sed 's/.*version="//; s/"$//')
  [ "$newest" = "$version" ] ||
    fail "newest release in the metainfo is '$newest', the project is $version"
  ;;

icons)
  for size in 16 32 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x$size/apps/$id.png
    if [ ! -f "$icon" ]; then fail "missing ${icon#"$root"}"; continue; fi
    description=$(file -b "$icon")
    case $description in
      "PNG image data, $size x $size, 8-bit/color RGB,"*) ;;
      *) fail "${icon#"$root"}: $description (want $size x $size, 8-bit/color RGB)" ;;
    esac
  done
  ;;

docs)
  doc=$prefix/share/doc/vorblin
  [ -s "$doc/copyright" ] || fail "no copyright file"
  grep -q '^License: GPL-3+' "$doc/copyright" || fail "copyright names no GPL-3+ licence"
  if gzip -t "$doc/changelog.gz" 2>/dev/null; then
    entry=$(gzip -dc "$doc/changelog.gz" | head -n1)
    [[ $entry == "vorblin ($version) "* ]] ||
      fail "latest changelog entry is '$entry', the project is $version"
  else
    fail "changelog.gz missing or not gzip"
  fi
  man1=$prefix/share/man/man1
  [ -f "$man1/vorblin.1.gz" ] || fail "no manual page for vorblin"
  for page in "$man1"/*.1.gz; do
    [ -e "$page" ] || continue
    gzip -t "$page" || { fail "$page is not gzip"; continue; }
    # groff warnings are what lintian reports as manual page errors.
    warnings=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1 || true)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
  ;;

vorblin)
  program=$prefix/bin/vorblin
  [ -x "$program" ] && [ -f "$program" ] || fail "bin/vorblin is not an executable file"
  case $(file -b "$program") in
    ELF*executable*) ;;
    *) fail "bin/vorblin is not an ELF executable: $(file -b "$program")" ;;
  esac
  ;;

vorblin-render)
  program=$prefix/bin/vorblin-render
  [ -x "$program" ] || { fail "bin/vorblin-render is not executable"; finish; }
  if output=$("$program" --version 2>&1); then
    grep -qF -- "$version" <<<"$output" || fail "--version printed '$output', not $version"
  else
    fail "vorblin-render --version failed: $output"
  fi
  ;;

*)
  echo "unknown check: $what" >&2
  exit 2
  ;;
esac
finish
