# Sourced by the scripts: ensure_test_users makes the local user and group
# the tests run processes as, when they are missing. Some tests act as a
# second local user: mallory, uid and gid 1001. Nothing is removed
# afterwards (test programs run in parallel and share it); a second call
# changes nothing. Without root, or when the number belongs to someone
# else, it says so and the tests that need the user skip.
ensure_local_user() {
  local name=$1 id=$2 owner
  if getent passwd "$name" >/dev/null; then
    if [ "$(id -u "$name")" != "$id" ]; then
      echo "test users: $name has uid $(id -u "$name"), not $id: the tests that need it skip" >&2
    fi
    return 0
  fi
  if owner=$(getent passwd "$id"); then
    echo "test users: uid $id belongs to ${owner%%:*}, not $name: the tests that need $name skip" >&2
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "test users: no local user $name (uid $id); make it as root (scripts/test.sh does) or the tests that need it skip" >&2
    return 0
  fi
  if ! getent group "$name" >/dev/null; then
    if getent group "$id" >/dev/null; then
      groupadd "$name"
    else
      groupadd --gid "$id" "$name"
    fi
  fi
  useradd --uid "$id" --gid "$name" --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    --comment "Pellom tests' second user" "$name"
  echo "test users: made $name (uid $id)"
}

ensure_test_users() {
  ensure_local_user mallory 1001
}
