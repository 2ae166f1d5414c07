#!/bin/sh
# Runs a test program against a gnome-keyring of its own, in a session bus of
# its own and a throw-away home folder, so that it never touches the keyring of
# whoever runs the tests. Without the two programs the test runs bare and skips.
test_program=$1
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  exec "$test_program"
fi

home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/run TUQ_PRIVATE_KEYRING=1 \
  dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0"' \
  "$test_program"
