#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# package_install_test.sh DEB_DIR ARCH VERSION PACKAGES
# Installs the packages for real (dpkg -i), as on a board: the system user
# dlt645 in dialout, the configuration as a conffile, the service neither
# enabled nor started. Runs the installed gateway as that user, with a
# configuration against the installed simulator (on a TCP port of
# 127.0.0.1) and a broker of its own (/usr/sbin/mosquitto on a free port of
# 127.0.0.1), and checks what it publishes; the installed Python module
# (python3-dlt645, where it was made) imported by Debian's Python reads the
# same simulator. Purges everything at the end,
# also when a check fails, and checks that nothing is left: files, the
# unit's links, /etc/dlt645, the user and its group.
#
# It changes the machine: only as root with DLT645_PACKAGE_INSTALL_TEST=1,
# and only when none of the packages is installed and neither a user
# dlt645 nor /etc/dlt645 exists (otherwise it fails without touching
# anything); skipped (status 77) without the variable. ctest runs it alone.
set -eu
debs=$1 arch=$2 version=$3 packages=$4
skip() { echo "package_install skipped: $*"; exit 77; }
[ "${DLT645_PACKAGE_INSTALL_TEST:-0}" = 1 ] || skip "DLT645_PACKAGE_INSTALL_TEST is not 1"
[ "$(id -u)" = 0 ] || skip "not root"
[ "$arch" = "$(dpkg --print-architecture)" ] || skip "$arch is not this machine's"
case " $packages " in
  *" dlt645-gateway "*) ;;
  *) skip "dlt645-gateway was not built" ;;
esac
for tool in mosquitto_sub mosquitto_pub setpriv deluser dpkg-architecture; do
  command -v "$tool" >/dev/null || { echo "package_install: $tool is missing"; exit 1; }
done
[ -x /usr/sbin/mosquitto ] || { echo "package_install: /usr/sbin/mosquitto is missing"; exit 1; }
for pkg in $packages; do
  if dpkg-query -W -f '${Status}' "$pkg" 2>/dev/null | grep -q 'installed\|config-files'; then
    echo "package_install: $pkg is already on this machine; not touching it"
    exit 1
  fi
done
if getent passwd dlt645 >/dev/null || getent group dlt645 >/dev/null ||
   [ -e /etc/dlt645 ]; then
  echo "package_install: a user or group dlt645 or /etc/dlt645 exists already; not touching it"
  exit 1
fi

work=$(mktemp -d)
chmod 755 "$work"
installed=no
# The processes this test started and has not waited for yet.
sim= broker= sub= gateway=
stop() {
  for pid in "$@"; do
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  done
}
cleanup() {
  stop "$gateway" "$sub" "$sim" "$broker"
  rm -f /etc/systemd/system/multi-user.target.wants/dlt645-gateway.service
  if [ $installed = yes ]; then
    # shellcheck disable=SC2086
    dpkg --purge $packages >"$work/purge-on-exit.log" 2>&1 || cat "$work/purge-on-exit.log"
  fi
  # There was none before: a postrm that failed leaves the package's.
  if getent passwd dlt645 >/dev/null; then deluser --system dlt645 >/dev/null 2>&1 || true; fi
  if getent group dlt645 >/dev/null; then delgroup --system dlt645 >/dev/null 2>&1 || true; fi
  rm -rf /etc/dlt645
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "package_install: $*"; exit 1; }

# Install, in one go as apt would order them.
# An Architecture: all package is named so.
debfiles=$(for p in $packages; do
             if [ -f "$debs/${p}_${version}_all.deb" ]; then
               echo "$debs/${p}_${version}_all.deb"
             else
               echo "$debs/${p}_${version}_$arch.deb"
             fi
           done)
installed=yes
# shellcheck disable=SC2086
dpkg -i $debfiles >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }
for pkg in $packages; do
  [ "$(dpkg-query -W -f '${Status}' "$pkg")" = "install ok installed" ] ||
    fail "$pkg is not installed: $(dpkg-query -W -f '${Status}' "$pkg")"
done

# The system user, in dialout, without a shell or a home.
entry=$(getent passwd dlt645) || fail "no user dlt645"
uid=$(echo "$entry" | cut -d: -f3)
[ "$uid" -lt 1000 ] || fail "dlt645 is not a system user (uid $uid)"
echo "$entry" | grep -q ':/nonexistent:/usr/sbin/nologin$' ||
  fail "dlt645's home and shell: $entry"
[ "$(id -gn dlt645)" = dlt645 ] || fail "dlt645's group is $(id -gn dlt645)"
id -nG dlt645 | tr ' ' '\n' | grep -qx dialout || fail "dlt645 is not in dialout: $(id -nG dlt645)"

# The configuration is a conffile; the service is neither enabled nor
# started.
dpkg-query -W -f '${Conffiles}\n' dlt645-gateway | grep -q '^ /etc/dlt645/dlt645-gateway.toml ' ||
  fail "/etc/dlt645/dlt645-gateway.toml is not a conffile"
for link in /etc/systemd/system/*.wants/dlt645-gateway.service; do
  [ ! -e "$link" ] && [ ! -L "$link" ] || fail "the service is enabled: $link"
done
for exe in /proc/[0-9]*/exe; do
  [ "$(readlink "$exe" 2>/dev/null)" != /usr/bin/dlt645-gateway ] ||
    fail "the gateway was started: ${exe%/exe}"
done
[ -f /lib/systemd/system/dlt645-gateway.service ] || fail "no unit"
# As the service will run it: the shipped example passes the check.
setpriv --reuid=dlt645 --regid=dlt645 --init-groups \
  /usr/bin/dlt645-gateway --check -c /etc/dlt645/dlt645-gateway.toml >/dev/null ||
  fail "the shipped configuration does not pass --check"

# The installed simulator, one meter on a TCP port of 127.0.0.1.
/usr/bin/dlt645-sim --listen 127.0.0.1:0 --quiet -a 000000123456 \
  --set voltage-a=231.4 --set frequency=49.98 >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
tries=0
until [ -s "$work/sim.out" ]; do
  tries=$((tries + 1)); [ $tries -lt 200 ] || fail "no simulator: $(cat "$work/sim.err")"
  sleep 0.05
done
meter=$(head -n 1 "$work/sim.out")
case $meter in tcp://127.0.0.1:*) ;; *) fail "simulator at $meter" ;; esac

# A broker of its own on a free port of 127.0.0.1 (one that another
# program takes first makes mosquitto exit: try another).
port=
for attempt in 1 2 3 4 5 6 7 8; do
  candidate=$(( ( $$ * 31 + attempt * 7919 + $(date +%N | sed 's/^0*//;s/^$/0/') ) % 30000 + 20000 ))
  cat >"$work/mosquitto.conf" <<EOF
listener $candidate 127.0.0.1
allow_anonymous true
persistence false
user root
log_dest file $work/mosquitto.log
EOF
  /usr/sbin/mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
  broker=$!
  tries=0
  while kill -0 "$broker" 2>/dev/null; do
    if mosquitto_pub -h 127.0.0.1 -p "$candidate" -t dlt645-test/probe -m x 2>/dev/null; then
      port=$candidate
      break
    fi
    tries=$((tries + 1)); [ $tries -lt 100 ] || break
    sleep 0.05
  done
  [ -z "$port" ] || break
  stop "$broker"
  broker=
done
[ -n "$port" ] || fail "no broker would start: $(cat "$work/mosquitto.log" 2>/dev/null)"

# The gateway, as systemd would run it: user dlt645, groups dlt645 and
# dialout.
cat >"$work/gateway.toml" <<EOF
[mqtt]
url = "mqtt://127.0.0.1:$port"
prefix = "dlt645-test"
spool = "/var/lib/dlt645/spool.db"

[[bus]]
name = "line1"
device = "$meter"
interval = "1s"

[[bus.meter]]
name = "main"
address = "000000123456"
values = ["voltage-a", "frequency"]
EOF
chmod 644 "$work/gateway.toml"
mosquitto_sub -h 127.0.0.1 -p "$port" -t dlt645-test/main/state -C 1 -W 60 \
  >"$work/state" 2>"$work/sub.err" &
sub=$!
# The subscription stands before the gateway publishes.
sleep 0.5
setpriv --reuid=dlt645 --regid=dlt645 --init-groups \
  /usr/bin/dlt645-gateway -c "$work/gateway.toml" 2>"$work/gateway.err" &
gateway=$!
status=0
wait "$sub" || status=$?
sub=
[ $status -eq 0 ] ||
  fail "no state message in 60 s: $(cat "$work/sub.err"); gateway: $(cat "$work/gateway.err")"
state=$(cat "$work/state")
echo "$state" | grep -q '"meter":"main"' &&
  echo "$state" | grep -q '"address":"000000123456"' &&
  echo "$state" | grep -q '"voltage-a":231.4[,}]' &&
  echo "$state" | grep -q '"frequency":49.98[,}]' ||
  fail "state message: $state"
[ "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t dlt645-test/status -C 1 -W 10)" = online ] ||
  fail "the gateway's status is not online"
[ "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t dlt645-test/main/availability -C 1 -W 10)" = online ] ||
  fail "the meter is not online"
user=$(stat -c %U "/proc/$gateway")
[ "$user" = dlt645 ] || fail "the gateway runs as $user"
[ "$(stat -c %U /var/lib/dlt645/spool.db 2>/dev/null)" = dlt645 ] ||
  fail "no spool of the user dlt645 in the package's /var/lib/dlt645"
kill -TERM "$gateway"
status=0
wait "$gateway" || status=$?
gateway=
[ $status -eq 0 ] || fail "the gateway exited with $status on SIGTERM: $(cat "$work/gateway.err")"
[ "$(mosquitto_sub -h 127.0.0.1 -p "$port" -t dlt645-test/status -C 1 -W 10)" = offline ] ||
  fail "the gateway's status is not offline after it stopped"

# The installed Python module, by Debian's Python as a user would run it
# (the simulator takes one connection at a time: the gateway's is gone).
case " $packages " in
  *" python3-dlt645 "*)
    out=$(cd / && env -u DLT645_LIBRARY -u PYTHONPATH /usr/bin/python3 -c '
import sys, dlt645
with dlt645.open(sys.argv[1], timeout=2) as line:
    v = line.read_many("000000123456", ["voltage-a", "frequency"])
    print(dlt645.__file__, line.address(), *v)' "$meter" 2>&1) ||
      fail "the installed Python module failed: $out"
    [ "$out" = "/usr/lib/python3/dist-packages/dlt645/__init__.py 000000123456 voltage-a 231.4 V frequency 49.98 Hz" ] ||
      fail "the installed Python module printed: $out"
    ;;
esac

# What an administrator adds: a password file beside the configuration;
# and the links of an enabled unit, where systemctl can make them.
printf 'secret\n' >/etc/dlt645/mqtt.secret
chown dlt645:dlt645 /etc/dlt645/mqtt.secret
chmod 600 /etc/dlt645/mqtt.secret
enabled=no
if command -v systemctl >/dev/null &&
   systemctl --root=/ enable dlt645-gateway.service >/dev/null 2>&1; then
  [ -L /etc/systemd/system/multi-user.target.wants/dlt645-gateway.service ] &&
    enabled=yes
fi

# Purge: nothing is left.
stop "$sim" "$broker"
sim= broker=
# shellcheck disable=SC2086
dpkg --purge $packages >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
installed=no
for pkg in $packages; do
  if dpkg-query -W -f '${Status}' "$pkg" 2>/dev/null | grep -q 'installed\|config-files'; then
    fail "$pkg is still there after purge: $(dpkg-query -W -f '${Status}' "$pkg")"
  fi
done
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for path in /etc/dlt645 /var/lib/dlt645 /lib/systemd/system/dlt645-gateway.service \
            /etc/systemd/system/multi-user.target.wants/dlt645-gateway.service \
            /usr/bin/dlt645-gateway /usr/bin/dlt645-read /usr/bin/dlt645-sim \
            /usr/include/dlt645api.h /usr/lib/$ma/libdlt645.so \
            /usr/lib/$ma/libdlt645api.so.2 /usr/lib/$ma/cmake/dlt645 \
            /usr/share/doc/dlt645-gateway /usr/share/man/man8/dlt645-gateway.8.gz \
            /usr/lib/python3/dist-packages/dlt645; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
done
ls /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null | grep -q dlt645 &&
  fail "deb-systemd-helper's state is left after purge"
getent passwd dlt645 >/dev/null && fail "the user dlt645 is left after purge"
getent group dlt645 >/dev/null && fail "the group dlt645 is left after purge"
echo "installed, ran (state $state) and purged: $(echo $packages);" \
     "an enabled unit's links removed on purge: $enabled"
