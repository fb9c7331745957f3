#!/usr/bin/env bash
# Sets up an installed server folder to run as the systemd service
# pellom.service, as root, after `cmake --install <build> --prefix <prefix>`:
#   - creates the service user (a system user without login) when missing;
#   - leaves the programs and PellomDefaults.ini to root, read-only for others;
#   - gives Data/, Log/, Temp/, Admin/, ftproot/ and the settings folder
#     <prefix>/settings to the service user;
#   - writes ServerLocation into a new PellomProfiles.dat;
#   - installs the unit for this prefix and enables it.
#
# Usage: install-service.sh [--prefix DIR] [--user NAME] [--unit-dir DIR] [--no-enable]
#   --prefix    the install prefix (default: the prefix this script lies in,
#               else /opt/pellom)
#   --user      the service user (default pellom)
#   --unit-dir  where the unit goes (default /etc/systemd/system)
#   --no-enable install the unit without enabling it
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
prefix=""
user=pellom
unit_dir=/etc/systemd/system
enable=1
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --unit-dir) unit_dir=$2; shift 2 ;;
    --no-enable) enable=0; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "install-service.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$prefix" ]; then
  # Installed as <prefix>/share/pellom/install-service.sh.
  if [ -x "$here/../../bin/PellomService" ]; then
    prefix=$(cd "$here/../.." && pwd)
  else
    prefix=/opt/pellom
  fi
fi
bin="$prefix/bin"
unit_src="$prefix/lib/systemd/system/pellom.service"

if [ "$(id -u)" -ne 0 ]; then
  echo "install-service.sh: run this as root" >&2
  exit 1
fi
for f in "$bin/PellomService" "$bin/LvFTPSrv" "$bin/PellomDefaults.ini" "$unit_src"; do
  if [ ! -e "$f" ]; then
    echo "install-service.sh: $f is missing; run cmake --install <build> --prefix $prefix first" >&2
    exit 1
  fi
done

if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir "$bin" \
          --shell /usr/sbin/nologin --comment "Pellom FTP service" "$user"
  echo "Created the service user $user"
fi
group=$(id -gn "$user")

# The programs and their settings stay root's.
chown root:root "$bin"
chmod 0755 "$bin"
find "$bin" -maxdepth 1 -type f -exec chown root:root {} + -exec chmod go-w {} +

# What the server writes.
for sub in Data Log Temp Admin ftproot ftproot/users ftproot/anonymous; do
  mkdir -p "$bin/$sub"
done
chown -R "$user:$group" "$bin/Data" "$bin/Log" "$bin/Temp" "$bin/Admin" "$bin/ftproot"
chmod 0750 "$bin/Data" "$bin/Log" "$bin/Temp"

settings="$prefix/settings"
mkdir -p "$settings"
profiles="$settings/PellomProfiles.dat"
if [ ! -e "$profiles" ]; then
  printf '[GeneralRegistry]\r\nServerLocation=%s\r\n' "$bin/LvFTPSrv" > "$profiles"
  chmod 0600 "$profiles"
fi
chown -R "$user:$group" "$settings"
chmod 0750 "$settings"

mkdir -p "$unit_dir"
sed -e "s/^User=.*/User=$user/" -e "s/^Group=.*/Group=$group/" "$unit_src" > "$unit_dir/pellom.service"
chmod 0644 "$unit_dir/pellom.service"
echo "Installed $unit_dir/pellom.service for $prefix (user $user)"

if [ "$enable" -eq 1 ]; then
  if [ -d /run/systemd/system ]; then
    systemctl daemon-reload
  fi
  systemctl enable pellom.service
  echo "Enabled pellom.service: start it with 'systemctl start pellom'"
fi
