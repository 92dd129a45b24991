#!/usr/bin/env bash
# A user who may not read a card gets its files through UDisks2.
#
# Starts its own services and ends them by their process ids: a private
# system bus (dbus-daemon with its own configuration and socket), udevd,
# polkitd (in a mount namespace whose rules folder is a private one) and
# udisksd. A FAT32 card made by the fixtures is attached read-only to a loop
# device; the user "nobody" may not open it. With a polkit rule granting
# nobody the right to open devices:
#   - cardrecovery-cli devices lists the loop device as opened through UDisks2;
#   - recover /dev/loopN gives the same files, bit for bit, as a recover of
#     the image file itself (run as root, directly);
#   - the desktop program's device page lists it (ui_udisks_test, offscreen).
# Without the rule, recover ends with one line of refusal and exit code 1,
# devices marks the disk as needing a password and so does the device page.
# The card's sha256 is the same at the end.
#
# usage: udisks_access.sh CLI FIXTURES_DIR [UI_TEST]
# With CR_UI_SCREENSHOTS set (a folder), the device page runs under xvfb-run
# and leaves its pictures there (scripts/screenshots).
# Exit 77 (skipped, with the reason) without root, loop devices or the
# packages.
set -uo pipefail

cli=$1
fixtures=$2
ui_test=${3:-}
card_src=$fixtures/fat/fat32.img
user=nobody

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to start the services and attach a loop device"
[ -e /dev/loop-control ] || skip "this machine has no loop devices (/dev/loop-control)"
for tool in dbus-daemon /usr/lib/polkit-1/polkitd /usr/libexec/udisks2/udisksd /lib/systemd/systemd-udevd \
  udevadm losetup runuser unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
[ -f "$card_src" ] || fail "no fixture card $card_src"

work=$(mktemp -d /tmp/cr-udisks-XXXXXX)
chmod 755 "$work"
pids=()
loop=""
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT

# The card is a copy, so the fixture stays as it is whatever happens.
card=$work/card.img
cp "$card_src" "$card"
before=$(sha256sum <"$card")

# --- private system bus
bus_socket=$work/system_bus_socket
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 3>"$work/bus.address" &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus_socket
for _ in $(seq 100); do [ -S "$bus_socket" ] && break; sleep 0.1; done
[ -S "$bus_socket" ] || fail "dbus-daemon did not start"

# --- udevd, unless one runs already (it keeps the device database udisksd reads)
if ! udevadm control --ping 2>/dev/null; then
  /lib/systemd/systemd-udevd >"$work/udevd.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do udevadm control --ping 2>/dev/null && break; sleep 0.1; done
  udevadm control --ping 2>/dev/null || skip "systemd-udevd cannot run here (no udev netlink in this container)"
fi

# --- the card on a read-only loop device
loop=$(losetup -r -f --show "$card") || skip "no free loop device"
udevadm trigger --action=add --subsystem-match=block 2>/dev/null
udevadm settle --timeout=30 2>/dev/null

# --- polkitd with a private rules folder
rules=$work/rules.d
mkdir -p "$rules"
chmod 755 "$rules"
grant() {
  cat >"$rules/50-cardrecovery-test.rules" <<EOF
polkit.addRule(function(action, subject) {
  if ((action.id == "org.freedesktop.udisks2.open-device" ||
       action.id == "org.freedesktop.udisks2.open-device-system") && subject.user == "$user") {
    return polkit.Result.YES;
  }
});
EOF
}
start_polkitd() {
  unshare --mount --propagation private -- sh -c \
    "mount --bind '$rules' /etc/polkit-1/rules.d && exec /usr/lib/polkit-1/polkitd --no-debug" \
    >"$work/polkitd.log" 2>&1 &
  polkit_pid=$!
  pids+=("$polkit_pid")
  for _ in $(seq 100); do
    busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$work/polkitd.log"
  skip "polkitd cannot run here (it needs a private mount namespace)"
}
stop_polkitd() {
  kill "$polkit_pid"
  wait "$polkit_pid" 2>/dev/null
  unset 'pids[${#pids[@]}-1]'
}
grant
start_polkitd

# --- udisksd
/usr/libexec/udisks2/udisksd --no-debug >"$work/udisksd.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  busctl --system call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager org.freedesktop.UDisks2.Manager \
    ResolveDevice 'a{sv}a{sv}' 1 path s "$loop" 0 2>/dev/null | grep -q block_devices && break
  sleep 0.1
done
busctl --system call org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager org.freedesktop.UDisks2.Manager \
  ResolveDevice 'a{sv}a{sv}' 1 path s "$loop" 0 2>/dev/null | grep -q block_devices ||
  { cat "$work/udisksd.log"; fail "udisksd does not know $loop"; }

as_user() {
  runuser -u "$user" -- env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" "$@"
}
mkdir -p "$work/home" "$work/shots"
chown "$user" "$work/home" "$work/shots"
# The device page: offscreen, or on a virtual X display for the pictures.
run_ui() {
  local expect=$1 log=$2
  if [ -n "${CR_UI_SCREENSHOTS:-}" ]; then
    as_user xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb CR_UI_SCREENSHOTS="$work/shots" \
      CR_UDISKS_TEST_DEVICE="$loop" CR_UDISKS_TEST_EXPECT="$expect" "$ui_test" >"$log" 2>&1
  else
    as_user env QT_QPA_PLATFORM=offscreen CR_UDISKS_TEST_DEVICE="$loop" CR_UDISKS_TEST_EXPECT="$expect" \
      "$ui_test" >"$log" 2>&1
  fi
}
runuser -u "$user" -- test -r "$loop" && fail "$user may read $loop directly: nothing would be shown"
status=0

# --- with the rule
as_user "$cli" devices >"$work/devices.out" 2>"$work/devices.err"
grep -F "$loop" "$work/devices.out" | grep -q "opened through UDisks2" ||
  { cat "$work/devices.out" "$work/devices.err"; echo "FAILED: devices does not list $loop as opened through UDisks2"; status=1; }

as_user "$cli" devices --no-udisks >"$work/devices-off.out" 2>"$work/devices-off.err"
grep -F "$loop" "$work/devices-off.out" | grep -q "not readable: Permission denied" ||
  { cat "$work/devices-off.out"; echo "FAILED: devices --no-udisks still opens $loop"; status=1; }

"$cli" recover "$card" --out "$work/direct" --yes >"$work/direct.log" 2>&1 ||
  { cat "$work/direct.log"; fail "recover of the image itself failed"; }
mkdir "$work/out"
chown "$user" "$work/out"
if as_user "$cli" recover "$loop" --out "$work/out/card" --yes </dev/null >"$work/recover.log" 2>&1; then
  (cd "$work/direct" && find . -type f -exec sha256sum {} + | sort -k2) >"$work/direct.sums"
  (cd "$work/out/card" && find . -type f -exec sha256sum {} + | sort -k2) >"$work/udisks.sums"
  [ -s "$work/direct.sums" ] || { echo "FAILED: nothing recovered from the image"; status=1; }
  diff "$work/direct.sums" "$work/udisks.sums" >/dev/null ||
    { diff "$work/direct.sums" "$work/udisks.sums" | head -20; echo "FAILED: files through UDisks2 differ"; status=1; }
else
  cat "$work/recover.log"
  echo "FAILED: recover $loop as $user through UDisks2"
  status=1
fi

if [ -n "$ui_test" ]; then
  run_ui opened "$work/ui.log" || { cat "$work/ui.log"; echo "FAILED: device page with the rule"; status=1; }
fi

# --- without the rule: polkitd restarted with an empty rules folder
rm -f "$rules/50-cardrecovery-test.rules"
stop_polkitd
start_polkitd
as_user "$cli" recover "$loop" --out "$work/out/refused" --yes </dev/null >"$work/refused.out" 2>"$work/refused.err"
code=$?
if [ "$code" -ne 1 ]; then
  echo "FAILED: recover without the rule ended with $code, not 1"
  status=1
fi
grep -q "cannot open $loop: UDisks2 refused access.*: run with sudo" "$work/refused.err" &&
  [ "$(grep -c "$loop" "$work/refused.err")" -eq 1 ] ||
  { cat "$work/refused.err"; echo "FAILED: no one-line refusal"; status=1; }

# On a terminal pkttyagent is started for the prompt; polkit gives it the
# questions of a login session, and there is none here: the run must still
# end at once with the refusal, not wait for an agent.
if command -v script >/dev/null && command -v pkttyagent >/dev/null; then
  timeout 60 script -qec "runuser -u $user -- env HOME=$work/home DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS \
    $cli recover $loop --out $work/out/tty --yes" /dev/null </dev/null >"$work/tty.out" 2>&1
  code=$?
  grep -q "cannot open $loop: UDisks2 refused access" "$work/tty.out" && [ "$code" -eq 1 ] ||
    { cat "$work/tty.out"; echo "FAILED: on a terminal outside a session: exit $code, not the refusal"; status=1; }
fi

as_user "$cli" devices >"$work/devices2.out" 2>"$work/devices2.err"
grep -F "$loop" "$work/devices2.out" | grep -q "needs your password" ||
  { cat "$work/devices2.out" "$work/devices2.err"; echo "FAILED: devices does not mark $loop as needing a password"; status=1; }

if [ -n "$ui_test" ]; then
  run_ui password "$work/ui2.log" || { cat "$work/ui2.log"; echo "FAILED: device page without the rule"; status=1; }
fi

after=$(sha256sum <"$card")
[ "$before" = "$after" ] || { echo "FAILED: the card changed"; status=1; }
cmp -s "$card" "$card_src" || { echo "FAILED: the card differs from the fixture"; status=1; }

[ -n "${CR_UI_SCREENSHOTS:-}" ] && cp "$work"/shots/*.png "$CR_UI_SCREENSHOTS"/
[ -n "${CR_UDISKS_SHOW:-}" ] && cat "$work/devices.out" "$work/devices2.out" "$work/refused.err" "$work/tty.out"
[ "$status" -eq 0 ] && echo "udisks access: all checks passed"
exit "$status"
