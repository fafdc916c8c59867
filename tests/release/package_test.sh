#!/usr/bin/env bash
# The Debian package made from this build. Unpacked: its declared dependencies and maintainer
# scripts, its programs, manual pages and unit file as dpkg lays them out. Then, as root, a
# real `apt-get install` into an overlay of this machine, in mount and network namespaces of
# its own (package_overlay.sh), where the unit is verified and the gateway runs by it.
# Usage: package_test.sh BUILD_DIR INSTALL_PREFIX
. "$(dirname "$0")/checks.sh"
build=$1 prefix=$2

check "cpack makes the package" cpack --config "$build/CPackConfig.cmake" -G DEB -B "$TMP/cpack"
deb=$(ls "$TMP"/cpack/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { fail "no package was made"; finish; exit; }

depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libcrypt1 liblmdb0 libstdc++6 procps passwd; do
    contains "Depends" "$depends" "$package"
done
check "control files" dpkg-deb -e "$deb" "$TMP/control"
for script in postinst prerm postrm; do
    check "$script is executable" test -x "$TMP/control/$script"
    check "$script is a sound shell script" sh -n "$TMP/control/$script"
done

root=$TMP/root
check "dpkg unpacks it" dpkg -x "$deb" "$root"
for program in wendmark-gateway wendmark-queues; do
    same "$program --version" "$("$root$prefix/bin/$program" --version)" "$("$build/bin/$program" --version)"
done
page=$(MANWIDTH=80 man --nj --nh --warnings -M "$root$prefix/share/man" wendmark-gateway 2>"$TMP/warnings")
contains "the installed wendmark-gateway(8)" "$page" "wendmark-gateway - remote queue server of WendmarkRemote"
same "roff warnings" "$(cat "$TMP/warnings")" ""
contains "WendmarkMqi leads to its page" "$(man --nj --nh -M "$root$prefix/share/man" WendmarkMqi 2>&1)" \
    "WendmarkNative, WendmarkMqi, WendmarkRemote - benchmark"

unit=$prefix/lib/systemd/system/wendmark-gateway.service
exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit")
check "ExecStart runs the packaged gateway" test -x "$root${exec_start%% *}"
accounts=$(sed -n 's/.*--accounts \([^ ]*\).*/\1/p' <<<"$exec_start")
same "the accounts file, for the gateway's group alone" "$(stat -c %a "$root$accounts")" 640
contains "the accounts file is kept on upgrades" "$(cat "$TMP/control/conffiles")" "$accounts"
check "the accounts file holds no account" bash -c "! grep -v '^#' '$root$accounts' | grep -q ."
check "apt finds its dependencies here" apt-get install -s -q --no-install-recommends "$deb"

if [ "$(id -u)" -ne 0 ]; then
    echo "package_test: not root, so no install into an overlay of this machine (it needs mounts)"
else
    mkdir -p "$TMP/overlay"
    check "apt-get install in an overlay of this machine" \
        unshare --mount --net --fork bash "$(dirname "$0")/package_overlay.sh" "$TMP/overlay" "$deb" "$unit"
fi
finish
