# shellcheck shell=bash
# Sets up Wine for the Windows tests. Source it, then call
# `wine_start PREFIX` in the shell that runs the tests; Wine stops again when
# that shell exits. By hand:
#   (. scripts/wine.sh && wine_start "$PWD/build-windows/wine" &&
#    wine_launch ctest --test-dir build-windows --parallel 1)
#
# A new prefix goes on setting itself up after wineboot returns, restarting
# its services; a test run in that window can fail to start, and a service
# started by a test holds the test's output open so that ctest waits for it.
# So the set-up is waited out, then one idle Windows process (reading a pipe
# that stays open) keeps the services up until the shell exits, started with
# no terminal of any test.
#
# Wine's server keeps a folder of its own in TMPDIR and leaves it there when
# it stops; so Wine, and the tests under it, get a temporary folder that goes
# with the shell.
wine_start() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  WINE_TMPDIR=$(mktemp -d)
  chmod 755 "$WINE_TMPDIR"
  export TMPDIR=$WINE_TMPDIR
  wine wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p >/dev/null 2>&1
  local keeper="$WINEPREFIX/keeper"
  rm -f "$keeper"
  mkfifo "$keeper"
  (wine cmd.exe <"$keeper" >/dev/null 2>&1 &)
  exec 9>"$keeper"
  trap 'exec 9>&-; wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true
    rm -rf "$WINE_TMPDIR"' EXIT
  wine cmd.exe /c exit 0 >/dev/null 2>&1
}

# wine_launch COMMAND...: runs COMMAND without address-space randomization
# where the system allows it. Under Wine a run fails now and then before the
# program starts: Wine prints "failed to map the shared user data: c0000018"
# (hidden by WINEDEBUG=-all) and exits 1, once in 3,600 to 8,000 runs here,
# probably when a randomized mapping has taken the address Wine needs for
# that page.
wine_launch() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}
