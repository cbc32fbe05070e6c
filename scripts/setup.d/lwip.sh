#!/usr/bin/env bash
# Builds lwIP for netstack from Debian's own `lwip` source package, outside
# the source tree, with the options in netstack/lwip/ (lwipopts.h, arch/cc.h,
# netstack_hooks.h) and our fixes to its sources (netstack/lwip/patches/,
# applied in name order with patch -p1 to the files they name, whose CRLF
# line ends are made LF first so the patches are plain text).
#
# The result goes to a prefix named after a build key: the SHA-256 of every
# file in netstack/lwip/ (sorted by path) followed by this script. This
# script is the one place that computes it: netstack/CMakeLists.txt asks it
# (--key) and looks for the prefix there, so a change of options cannot link
# against an lwIP built with other ones. Quiet and quick when that prefix is
# already complete.
#
#   <prefix>/include/            lwIP's headers (src/include)
#   <prefix>/lib/liblwip.a       our options, optimised
#   <prefix>/lib/liblwip-san.a   our options, with AddressSanitizer and UBSan
#                                (the sanitizer build of the tree links this)
#   <prefix>/lib/liblwip-tsan.a  our options, with ThreadSanitizer (the tsan
#                                build of the tree links this)
#   <prefix>/stock/{include,lib} the same (patched) source with Debian's own options
#                                (its port's lwipopts.h and sys_arch.c, the
#                                configuration of the prebuilt liblwip-dev),
#                                for the benchmark that compares the two
#
# The source is fetched with apt-get source through a private source list
# derived from this machine's own apt sources (their deb entries as deb-src);
# the system's apt configuration, lists and caches are left untouched.
#
# Environment: DOVAN_LWIP_CACHE (default /var/cache/dovan) holds the prefixes.
#
#   lwip.sh           build lwIP unless the prefix for the current key is complete
#   lwip.sh --check   succeed if it is complete (nothing to build), without writing
#   lwip.sh --key     print the build key
#   lwip.sh --inputs  print the files the key covers, relative to the source tree
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${DOVAN_LWIP_CACHE:-/var/cache/dovan}
say() { echo "lwip: $*" >&2; }

key_inputs() {
  (cd "$root" && find netstack/lwip -type f | LC_ALL=C sort)
  echo scripts/setup.d/lwip.sh
}
key=$(cd "$root" && key_inputs | while read -r f; do cat "$f"; done | sha256sum | cut -c1-16)
prefix=$cache/lwip-$key

case "${1:-}" in
  --key) echo "$key"; exit 0 ;;
  --inputs) key_inputs; exit 0 ;;
  --check) [ -f "$prefix/.complete" ]; exit ;;
  '') ;;
  *) say "usage: $0 [--check | --key | --inputs]"; exit 2 ;;
esac

if [ -f "$prefix/.complete" ]; then
  exit 0
fi

for tool in apt-get dpkg-source patch make cc ar; do
  command -v "$tool" >/dev/null 2>&1 || { say "$tool is missing (run scripts/setup)"; exit 1; }
done
mkdir -p "$cache" || { say "cannot create $cache (run scripts/setup as root)"; exit 1; }

work=$(mktemp -d "$cache/.lwip-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log
fail() {
  say "$1; the last lines of the log:"
  tail -n 40 "$log" >&2 || true
  exit 1
}

say "building lwIP with netstack's options into $prefix"

# --- A private source list: every deb entry of this machine as deb-src. ---
apt_dir=$work/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"

# One-line lists: "deb [options] uri suite components..." becomes deb-src
# (deb-src lines already there are kept).
one_line_lists=()
[ -f /etc/apt/sources.list ] && one_line_lists+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && one_line_lists+=("$f")
done
for f in "${one_line_lists[@]}"; do
  sed -n -E 's/^[[:space:]]*deb(-src)?([[:space:]])/deb-src\2/p' "$f" >>"$apt_dir/sources.list"
done

# deb822 .sources files: every stanza whose Types has "deb" (or "deb-src")
# is written again with Types: deb-src (other fields, Signed-By blocks
# included, as they are); stanzas marked Enabled: no are left out.
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  n=$((n + 1))
  awk '
    function flush() {
      if (stanza != "" && has_deb && !disabled) printf "%s\n", stanza
      stanza = ""; has_deb = 0; disabled = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^[[:space:]]*#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb" || $i == "deb-src") has_deb = 1
      stanza = stanza "Types: deb-src\n"
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
    { stanza = stanza $0 "\n" }
    END { flush() }
  ' "$f" >"$apt_dir/parts/$n-$(basename "$f")"
done

if ! grep -q . "$apt_dir/sources.list" && ! cat "$apt_dir/parts/"* 2>/dev/null | grep -q .; then
  say "this machine has no deb entries in its apt sources to derive deb-src entries from"
  exit 1
fi

apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
)
apt-get -q "${apt_opts[@]}" update >>"$log" 2>&1 || fail "apt-get update of the deb-src list failed"
(cd "$work" && apt-get -q "${apt_opts[@]}" source --download-only lwip) >>"$log" 2>&1 ||
  fail "apt-get source lwip failed"

dsc=$(ls "$work"/lwip_*.dsc 2>/dev/null | head -n 1)
[ -n "$dsc" ] || fail "apt-get source left no lwip .dsc"
version=$(sed -n 's/^Version: //p' "$dsc")
case "$version" in
  2.1.*) ;;
  *) say "Debian's lwip is $version; netstack/lwip/lwipopts.h is written for lwIP 2.1"; exit 1 ;;
esac
dpkg-source -x "$dsc" "$work/src" >>"$log" 2>&1 || fail "dpkg-source -x failed"
src=$work/src
for p in "$root"/netstack/lwip/patches/*.patch; do
  [ -f "$p" ] || continue
  sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$p" | while read -r f; do
    if [ -f "$src/$f" ]; then sed -i 's/\r$//' "$src/$f"; fi
  done
  patch -d "$src" -p1 --forward --batch <"$p" >>"$log" 2>&1 || fail "applying $(basename "$p") failed"
done

# --- Four static libraries from one Makefile: our options (optimised, with
# AddressSanitizer and UBSan, and with ThreadSanitizer) from the core
# sources, and Debian's own options (the port's lwipopts.h and sys_arch.c, as
# liblwip-dev is built) from the core, the sequential API, the Ethernet layer
# its options need and the port. ---
stage=$work/stage
mkdir -p "$stage/lib" "$stage/include" "$stage/stock/lib" "$stage/stock/include"
cat >"$work/Makefile" <<EOF
CORE := \$(wildcard $src/src/core/*.c $src/src/core/ipv4/*.c $src/src/core/ipv6/*.c)
STOCK := \$(CORE) \$(wildcard $src/src/api/*.c) $src/src/netif/ethernet.c $src/port/sys_arch.c
OURS := -std=gnu99 -g -fPIC -Wall -Wno-address -I$root/netstack/lwip -I$src/src/include
STOCKFLAGS := -std=gnu99 -g -O2 -fPIC -I$src/port/include -I$src/src/include
plain/%.o: $src/%.c
	@mkdir -p \$(dir \$@)
	\$(CC) \$(OURS) -O2 -c \$< -o \$@
san/%.o: $src/%.c
	@mkdir -p \$(dir \$@)
	\$(CC) \$(OURS) -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -c \$< -o \$@
tsan/%.o: $src/%.c
	@mkdir -p \$(dir \$@)
	\$(CC) \$(OURS) -O1 -fno-omit-frame-pointer -fsanitize=thread -c \$< -o \$@
stock/%.o: $src/%.c
	@mkdir -p \$(dir \$@)
	\$(CC) \$(STOCKFLAGS) -c \$< -o \$@
all: liblwip.a liblwip-san.a liblwip-tsan.a liblwip-stock.a
liblwip.a: \$(patsubst $src/%.c,plain/%.o,\$(CORE))
	ar rcs \$@ \$^
liblwip-san.a: \$(patsubst $src/%.c,san/%.o,\$(CORE))
	ar rcs \$@ \$^
liblwip-tsan.a: \$(patsubst $src/%.c,tsan/%.o,\$(CORE))
	ar rcs \$@ \$^
liblwip-stock.a: \$(patsubst $src/%.c,stock/%.o,\$(STOCK))
	ar rcs \$@ \$^
EOF
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 6 ] && jobs=6
make -C "$work" -j "$jobs" all >>"$log" 2>&1 || fail "building lwIP failed"
cp "$work/liblwip.a" "$work/liblwip-san.a" "$work/liblwip-tsan.a" "$stage/lib/"
cp -r "$src/src/include/." "$stage/include/"
cp "$work/liblwip-stock.a" "$stage/stock/lib/liblwip.a"
cp -r "$src/src/include/." "$src/port/include/." "$stage/stock/include/"

echo "$version" >"$stage/VERSION"
echo "$key" >"$stage/KEY"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
# Builds for earlier options of this tree are of no further use.
for old in "$cache"/lwip-*; do
  [ "$old" = "$prefix" ] || [ ! -f "$old/KEY" ] || rm -rf "$old"
done
say "lwIP $version ready in $prefix"
