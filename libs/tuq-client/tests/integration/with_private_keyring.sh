#!/bin/sh
# Runs a test program (the arguments: the program and its own arguments)
# against a gnome-keyring of its own, in a session bus of its own and a
# throw-away home folder, so that it never touches the keyring of whoever runs
# the tests. Without the two programs the test runs bare and skips.
# With --without-login-collection first, the keyring starts as a minimal
# session leaves it: no login collection, so nothing can be stored until the
# test unlocks one.
mode=unlocked
if [ "$1" = "--without-login-collection" ]; then
  mode=without-login-collection
  shift
fi
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$@"
fi

home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
if [ "$mode" = unlocked ]; then
  start='printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"'
  flag=1
else
  start='gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 && exec "$@"'
  flag=without-login-collection
fi
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/run TUQ_PRIVATE_KEYRING=$flag \
  dbus-run-session -- sh -c "$start" with_private_keyring "$@"
