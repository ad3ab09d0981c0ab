#!/usr/bin/env bash
# Fault injection: a co-user of a shared folder who may write the folder and
# the lock file, and runs that crash.
# Usage: bash tests/faults/hostile-co-users.sh PATH-TO-PICKLINE
# It mounts file systems: in a mount namespace of its own (common.sh).
SECTION_MOUNTS=own
# shellcheck source=tests/faults/common.sh
. "$(dirname "$0")/common.sh"

# A home of the user's (700) with a file of theirs in it, home/profile (kept
# in $SNAP/profile), in an empty case folder.
make_home() {
  rm -rf "${CASE_DIR:?}"/*
  mkdir -m 700 home && chown pickline-a:users home
  printf 'export A=1\n' >home/profile && chown pickline-a:users home/profile
  cp home/profile "$SNAP/profile"
}

# A co-user of a shared folder, who may write the folder and the lock file
# as every writer of a list may, and crashes: nothing they leave there may
# turn a run against its user's own files, and every crash heals by itself.
# Whether the case has its two users (root makes them once); it is skipped
# where not. The users must be able to reach the case directory.
have_users() {
  if [ "$(id -u)" != 0 ] || ! make_users pickline-a pickline-b; then
    skip_case "needs root and useradd"
    return 1
  fi
  chmod 755 "$ROOT" "$CASE_DIR/.."
}

hostile_co_users() {
  begin_case "a co-user's link, pipe or device as a result file is refused before anything is taken"
  have_users || return
  rm -rf "${CASE_DIR:?}"/*
  mkdir -m 700 home && chown pickline-a home
  mkdir shared && chgrp pickshare shared && chmod 2775 shared
  printf 'export A=1\n' >home/profile && chown pickline-a home/profile
  cp home/profile "$SNAP/profile"
  local kind
  as_user pickline-a
  for kind in "link of the co-user's" "pipe of the co-user's" "link of the user's own"; do
    row "$kind"
    rm -f shared/*
    list shared/L.LST 5
    chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
    cp shared/L.LST "$SNAP/L.LST"
    case $kind in
      "link of the co-user's")
        setpriv --reuid=pickline-b --regid=users --init-groups ln -s "$CASE_DIR/home/profile" shared/P.TXT ;;
      "pipe of the co-user's")
        setpriv --reuid=pickline-b --regid=users --init-groups mkfifo -m 666 shared/P.TXT ;;
      "link of the user's own")
        : >home/P.TXT && chown pickline-a home/P.TXT
        "${AS[@]}" ln -s "$CASE_DIR/home/P.TXT" shared/P.TXT ;;
    esac
    PF=shared/P.TXT NF=shared/N.TXT run --under timeout 20 "${AS[@]}" -- shared/L.LST /T1
    if [ "$kind" = "link of the user's own" ]; then
      expect_rc 0
      expect_result home/P.TXT 'C:\MUSIC\ARTIST 1\ALBUM'
    else
      expect_rc 101
      [[ $MSG == *'cannot write "shared/P.TXT": it is a '*"of another user's"* ]] || fail "said [$MSG]"
      expect_same shared/L.LST "$SNAP/L.LST"
      expect_missing shared/N.TXT
    fi
    expect_same home/profile "$SNAP/profile"
  done
  row

  begin_case "a co-user who flips a result file's name between nothing and a link: no run writes or makes a file where it points"
  make_home
  # A rename loop of the co-user's puts their link under the name and takes
  # it away again; whatever moment a run meets, it writes only a file of
  # its own under the name, or ends with 101 and leaves the list as it was.
  local target folder runs=100 written made done_runs refused other
  for target in "$CASE_DIR/home/profile 2770" "$CASE_DIR/home/profile 3770" "$CASE_DIR/home/missing 2770"; do
    read -r target folder <<<"$target"
    row "a link to $(basename "$target"), folder $folder"
    rm -rf "${CASE_DIR:?}"/shared home/missing
    mkdir shared && chgrp pickshare shared && chmod "$folder" shared
    list home/W.LST $runs
    chown pickline-a:users home/W.LST
    cp home/W.LST "$SNAP/W.LST"
    setpriv --reuid=pickline-b --regid=users --init-groups /usr/bin/python3 -c '
import os, sys, time
os.chdir(sys.argv[1])
end = time.time() + 120
while not os.path.exists("STOP") and time.time() < end:
    for step in (lambda: os.symlink(sys.argv[2], ".link"),
                 lambda: os.rename(".link", "P.TXT"), lambda: os.unlink("P.TXT")):
        try:
            step()
        except OSError:
            pass' shared "$target" &
    local flipper=$!
    written=0 made=0 done_runs=0 refused=0 other=""
    for ((i = 0; i < runs; i++)); do
      PF=shared/P.TXT NF=home/N.TXT run --under "${AS[@]}" -- home/W.LST /T1
      case $RC in
        0) done_runs=$((done_runs + 1)) ;;
        101) refused=$((refused + 1)) ;;
        *) other+="$RC " ;;
      esac
      # A file the run made stays the user's; in a sticky folder the co-user
      # could not take it away, and the loop would meet it for good.
      [ -L shared/P.TXT ] || rm -f shared/P.TXT
      cmp -s home/profile "$SNAP/profile" || { written=$((written + 1)); cp "$SNAP/profile" home/profile; }
      [ ! -e home/missing ] || { made=$((made + 1)); rm -f home/missing; }
    done
    : >shared/STOP
    wait "$flipper"
    echo "  $ROW: $runs runs, $done_runs handed out, $refused refused, $written wrote where the link points, $made made a file there"
    if [ "$written" != 0 ] || [ "$made" != 0 ]; then
      fail "$written runs wrote the link's target, $made made it"
    fi
    [ -z "$other" ] || fail "runs ended with $other"
    [ "$(wc -l <home/W.LST)" = $((runs - done_runs)) ] ||
      fail "the list holds $(wc -l <home/W.LST) lines after $done_runs runs that handed one out"
  done
  row

  begin_case "a result file with a second name in a folder that others may write is refused; in the user's own folder it is written"
  make_home
  local where
  for where in shared home; do
    row "$where"
    rm -rf "${CASE_DIR:?}"/shared
    mkdir shared && chgrp pickshare shared && chmod 2770 shared
    list home/L.LST 5
    chown pickline-a:users home/L.LST
    cp home/L.LST "$SNAP/L.LST"
    # The second name a co-user gives the user's file where the kernel lets
    # them (fs.protected_hardlinks=0), or that the user gave it.
    rm -f home/P.TXT
    ln home/profile "$where/P.TXT"
    PF=$where/P.TXT NF=home/N.TXT run --under "${AS[@]}" -- home/L.LST /T1
    if [ $where = shared ]; then
      expect_rc 101
      expect_msg "Pickline error: cannot write \"shared/P.TXT\": it has more than one name (a hard link) in a folder that other users may write"
      expect_same home/L.LST "$SNAP/L.LST"
      expect_same home/profile "$SNAP/profile"
    else
      expect_rc 0
      expect_result home/profile 'C:\MUSIC\ARTIST 1\ALBUM'
      cp "$SNAP/profile" home/profile
    fi
    rm -f "$where/P.TXT" home/N.TXT
  done
  row

  begin_case "a co-user's link as the list's name, or as a folder on its way, is refused: nothing is taken or made where it points"
  make_home
  local name
  mkdir -p private && chown pickline-a:users private && chmod 700 private
  for name in "shared/L.LST:it is a symbolic link of another user's" \
      "shared/sub/L.LST:a folder on its way is a symbolic link of another user's"; do
    row "${name%%:*}"
    rm -rf "${CASE_DIR:?}"/shared private/*
    mkdir shared && chgrp pickshare shared && chmod 2770 shared
    list private/L.LST 5
    chown pickline-a:users private/L.LST
    cp private/L.LST "$SNAP/L.LST"
    if [ "${name%%:*}" = shared/L.LST ]; then
      setpriv --reuid=pickline-b --regid=users --init-groups ln -s "$CASE_DIR/private/L.LST" shared/L.LST
    else
      setpriv --reuid=pickline-b --regid=users --init-groups ln -s "$CASE_DIR/private" shared/sub
    fi
    PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" -- "${name%%:*}" /T1
    expect_rc 101
    expect_msg "Pickline error: cannot open \"${name%%:*}\": ${name#*:}"
    expect_same private/L.LST "$SNAP/L.LST"
    [ "$(entries private)" = L.LST ] || fail "made in the private folder: $(entries private | tr '\n' ' ')"
  done
  row

  begin_case "a run that may not use the list leaves no lock file that stops its owner"
  make_home
  mkdir -m 1777 public
  list public/L.LST 5
  chown pickline-a:users public/L.LST && chmod 600 public/L.LST
  cp public/L.LST "$SNAP/L.LST"
  PF=public/PB.TXT NF=public/NB.TXT run --under setpriv --reuid=pickline-b --regid=users --init-groups -- public/L.LST /T1
  expect_rc 101
  expect_msg "Pickline error: cannot open \"public/L.LST\": $(system_reason 'Permission denied')"
  expect_missing public/PICKLINE.LCK
  PF=public/P.TXT NF=public/N.TXT run --under "${AS[@]}" -- public/L.LST /T1
  expect_rc 0
  expect_minus public/L.LST "$SNAP/L.LST" "$(handed_out public/P.TXT public/N.TXT)"
  [ "$(stat -c '%U %a' public/PICKLINE.LCK)" = "pickline-a 600" ] ||
    fail "the lock file is $(stat -c '%U %a' public/PICKLINE.LCK)"

  begin_case "a sub-folder swapped with a co-user's in a loop: every lock file made has the bits of the list beside it"
  make_home
  # The co-user trades their folder and the user's in one step, again and
  # again; a run may follow the name into either, but a lock file it makes
  # must be made for the list in that very folder: 660 beside the user's
  # 660 list, 666 beside the co-user's 666 one. Each folder is set up and
  # looked at through one open descriptor, so the loop cannot move it
  # between looks.
  rm -rf "${CASE_DIR:?}"/S
  mkdir S && chgrp pickshare S && chmod 2770 S
  mkdir S/sub S/theirs && chown pickline-a:pickshare S/sub && chown pickline-b:pickshare S/theirs
  chmod 2770 S/sub && chmod 2777 S/theirs
  : >S/sub/MINE
  setpriv --reuid=pickline-b --regid=users --init-groups /usr/bin/python3 -c '
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
end = time.time() + 120
while not os.path.exists("S/STOP") and time.time() < end:
    libc.renameat2(-100, b"S/sub", -100, b"S/theirs", 2)' &
  local swapper=$! wrong=0 made_lock=0 found
  # folders.py set|look: both folders, each through one descriptor.
  cat >"$ROOT/folders.py" <<'EOF'
import os, stat, sys
mode, user, other = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
while True:
    folders = [os.open(os.path.join("S", name), os.O_RDONLY | os.O_DIRECTORY)
               for name in ("sub", "theirs")]
    if os.fstat(folders[0]).st_ino != os.fstat(folders[1]).st_ino:
        break
    for folder in folders:
        os.close(folder)
for folder in folders:
    try:
        os.stat("MINE", dir_fd=folder)
        owner, bits = user, 0o660
    except FileNotFoundError:
        owner, bits = other, 0o666
    if mode == "set":
        for stale in ("PICKLINE.LCK", "L.LST"):
            try:
                os.unlink(stale, dir_fd=folder)
            except FileNotFoundError:
                pass
        fd = os.open("L.LST", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=folder)
        os.write(fd, b"C:\\A\\B.MP3\r\nC:\\A\\C.MP3\r\n")
        os.fchown(fd, owner, -1)
        os.fchmod(fd, bits)
        os.close(fd)
    else:
        try:
            lock = os.stat("PICKLINE.LCK", dir_fd=folder, follow_symlinks=False)
            listed = os.stat("L.LST", dir_fd=folder, follow_symlinks=False)
            print("%o:%o" % (stat.S_IMODE(lock.st_mode), stat.S_IMODE(listed.st_mode)))
        except FileNotFoundError:
            pass
EOF
  for ((i = 0; i < 60; i++)); do
    python3 "$ROOT/folders.py" set "$(id -u pickline-a)" "$(id -u pickline-b)"
    PF=home/P.TXT NF=home/N.TXT run --under "${AS[@]}" -- S/sub/L.LST /T1
    # A list of the co-user's cannot keep its owner in a rewrite of the
    # user's: 101 then, once the lock file is made.
    [ "$RC" = 0 ] || [ "$RC" = 101 ] || fail "run $i ended with $RC: $MSG"
    for found in $(python3 "$ROOT/folders.py" look "$(id -u pickline-a)" "$(id -u pickline-b)"); do
      made_lock=$((made_lock + 1))
      [ "${found%%:*}" = "${found#*:}" ] || wrong=$((wrong + 1))
    done
  done
  : >S/STOP
  wait "$swapper"
  echo "  sub-folders swapped during 60 runs: $made_lock lock files made, $wrong with bits other than their list's"
  [ "$wrong" = 0 ] || fail "$wrong lock files with bits other than the list beside them"

  begin_case "a result file that a failed run made goes again only where its name still leads to it"
  # The run is held at the flush of the name file, which then fails; in the
  # meantime the co-user swaps the result files' folder for a link of
  # theirs to a folder of the user's that holds files of those names.
  make_home
  mkdir -p shared/sub && chgrp pickshare shared && chmod 2770 shared
  mkdir -m 700 private
  printf 'mine\n' >private/P.TXT && printf 'mine too\n' >private/N.TXT
  cp private/P.TXT "$SNAP/P.TXT" && cp private/N.TXT "$SNAP/N.TXT"
  list L.LST 5
  cp L.LST "$SNAP/L.LST"
  if PF=shared/sub/P.TXT NF=shared/sub/N.TXT HOLD_TAMPER=error=EIO \
      hold removed fsync 1 -P "$CASE_DIR/shared/sub/N.TXT" -- L.LST /T1; then
    # shellcheck disable=SC2016 # the inner shell expands "$1"
    setpriv --reuid=pickline-b --regid=users --init-groups \
      sh -c 'mv shared/sub shared/sub.real && ln -s "$1/private" shared/sub' _ "$CASE_DIR"
    release removed
    expect_rc 101
    expect_same L.LST "$SNAP/L.LST"
    expect_same private/P.TXT "$SNAP/P.TXT"
    expect_same private/N.TXT "$SNAP/N.TXT"
  fi

  begin_case "a lock held by another program: the notice names a co-user's file's owner and claims no run"
  make_home
  local held
  for held in PICKLINE.LCK L.LST; do
    row "$held"
    rm -rf "${CASE_DIR:?}"/shared
    mkdir shared && chgrp pickshare shared && chmod 2770 shared
    list shared/L.LST 5
    chown pickline-a:pickshare shared/L.LST && chmod 660 shared/L.LST
    : >shared/PICKLINE.LCK && chmod 660 shared/PICKLINE.LCK
    chown pickline-b:pickshare "shared/$held"
    cd shared || return
    local holder
    python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1 << 62)
open("LOCKED", "w").close()
for _ in range(6000):
    if os.path.exists("RELEASE"):
        break
    time.sleep(0.01)' "$held" &
    holder=$!
    local deadline=$((SECONDS + 60))
    until [ -e LOCKED ] || [ $SECONDS -gt $deadline ]; do sleep 0.01; done
    cd "$CASE_DIR" || return
    PF=home/P.TXT NF=home/N.TXT run --background --log WAITED --under "${AS[@]}" -- shared/L.LST /T1
    local waiting=$RUN_PID
    deadline=$((SECONDS + 60))
    until grep -q 'waiting for' WAITED 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
    : >shared/RELEASE
    wait "$holder"
    wait "$waiting"
    RC=$?
    # A list of the co-user's cannot keep its owner in a rewrite of the
    # user's: 101 then, after the wait.
    [ "$held" = L.LST ] || expect_rc 0
    grep -qxF "Pickline: waiting for \"shared/$held\", a file of pickline-b's: another run, or another program, holds its lock" WAITED ||
      fail "the waiting run said [$(cat -v WAITED)]"
    rm -f WAITED
  done
  row

  begin_case "a pipe whose reader takes nothing in: the run says once which file it waits for"
  rm -rf "${CASE_DIR:?}"/*
  local long
  long=$(head -c 200000 /dev/zero | tr '\0' D)
  crlf L.LST "C:\\$long\\LONG.MP3" 'C:\A\B.MP3'
  mkfifo PIPE
  exec 3<>PIPE
  PF=PIPE run --background --log WAITED --under timeout 30 -- L.LST /T1
  local deadline=$((SECONDS + 20))
  until grep -q 'waiting for' WAITED 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
  # Once, however long the reader takes: it takes nothing for 2.5 s more.
  sleep 2.5
  timeout 20 head -c $((200003 + $(eol | wc -c))) <&3 >GOT
  exec 3<&-
  wait "$RUN_PID"
  RC=$?
  expect_rc 0
  [ "$(cat WAITED)" = 'Pickline: waiting for "PIPE": its reader takes nothing in' ] ||
    fail "the run said [$(cat -v WAITED)]"

  begin_case "a record written by a co-user never makes a run remove a file of the user's"
  local folder victim
  for folder in 2775 3770; do
    rm -rf "${CASE_DIR:?}"/shared
    mkdir shared && chgrp pickshare shared && chmod "$folder" shared
    # A co-user who may write the lock file, writing it in place (the
    # kernel's rules for sticky folders let nobody open a file of another
    # user's there with O_CREAT).
    local forge='import sys; f = open(sys.argv[1], "r+b"); f.truncate(); f.write(sys.argv[2].encode())'
    list shared/L.LST 5
    chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
    PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" -- shared/L.LST /T1
    for victim in notes.tmp L.TM3 X.TMP; do
      for key in temporary replacing; do
        row "$folder, $victim named as $key"
        printf 'my own %s\r\n' "$victim" >"shared/$victim"
        chown pickline-a:pickshare "shared/$victim" && chmod 664 "shared/$victim"
        cp "shared/$victim" "$SNAP/victim"
        local identity
        identity=$(stat -c '%d %i' "shared/$victim")
        local record
        record="pickline lock file 1: runs on the lists of this folder take turns here"$'\n'
        if [ $key = temporary ]; then
          record+="temporary $identity ${#victim}:$victim"$'\n'
        else
          record+="temporary 1 2 ${#victim}:$victim"$'\n'"replacing $identity"$'\n'
        fi
        setpriv --reuid=pickline-b --regid=users --init-groups \
          /usr/bin/python3 -c "$forge" shared/PICKLINE.LCK "$record"
        PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" -- shared/L.LST /T1
        expect_rc 0
        expect_same "shared/$victim" "$SNAP/victim"
        rm -f "shared/$victim" shared/L.LST
        list shared/L.LST 5
        chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
      done
    done
  done
  row

  begin_case "the list's folder swapped for a link while a run works sends no step elsewhere"
  local point call when
  for point in "fcntl 2" "renameat2 1" "unlinkat 1"; do
    read -r call when <<<"$point"
    row "swapped at $call #$when"
    rm -rf "${CASE_DIR:?}"/*
    mkdir shared private
    list shared/T.LST 20
    : >shared/PICKLINE.LCK
    cp shared/T.LST "$SNAP/T.LST"
    printf 'private list\r\n' >private/T.LST
    printf 'private notes\r\n' >private/T.TMP
    rm -rf "$SNAP/private"
    cp -a private "$SNAP/private"
    FILTERS=(-P shared/T.LST -P "$CASE_DIR/shared/T.LST" -P shared/PICKLINE.LCK
      -P "$CASE_DIR/shared/PICKLINE.LCK" -P shared -P "$CASE_DIR/shared")
    hold swapped "$call" "$when" "${FILTERS[@]}" -- shared/T.LST /T3 || continue
    mv shared shared.real && ln -s private shared
    release swapped
    expect_rc 0
    diff -r private "$SNAP/private" >/dev/null || fail "the private folder changed"
    expect_minus shared.real/T.LST "$SNAP/T.LST" "$(handed_out)"
    [ "$(entries shared.real | grep -v '^PICKLINE.LCK$' | tr '\n' ' ')" = "T.LST " ] ||
      fail "left in the real folder: $(entries shared.real | tr '\n' ' ')"
  done
  row

  begin_case "the lock file replaced every millisecond while eight loops walk one list"
  rm -rf "${CASE_DIR:?}"/*
  list W.LST 2000
  cp W.LST "$SNAP/W.LST"
  run W.LST /T1
  printf '%s\r\n' "$(handed_out)" >GOTW.LST
  python3 -c '
import os, time
end = time.time() + 120
while not os.path.exists("STOP") and time.time() < end:
    try:
        data = open("PICKLINE.LCK", "rb").read()
    except OSError:
        data = b""
    with open("NEWLCK", "wb") as new:
        new.write(data)
    os.rename("NEWLCK", "PICKLINE.LCK")
    time.sleep(0.001)' &
  local replacer=$! loop walkers=()
  for ((loop = 1; loop <= 8; loop++)); do
    walk_loop "W$loop" W.LST GOTW.LST
    walkers+=($!)
  done
  wait "${walkers[@]}"
  : >STOP
  wait "$replacer"
  [ "$(cat ENDW* | sort -u)" = 1 ] ||
    fail "a loop ended with $(cat ENDW* | sort -u | tr '\n' ' '): $(sort -u OUTW* | head -n 3 | tr '\r\n' '  ')"
  local twice lost
  twice=$(sort GOTW.LST | uniq -d | wc -l)
  lost=$(comm -23 <(sort -u "$SNAP/W.LST") <(sort -u GOTW.LST) | wc -l)
  echo "  lock file replaced during a walk: $(wc -l <GOTW.LST) handed out, $twice twice, $lost lost"
  if [ "$twice" != 0 ] || [ "$lost" != 0 ]; then
    fail "$twice lines handed out twice, $lost lost"
  fi

  begin_case "a run on a list another run holds waits for it, even once the lock file is replaced"
  # Run A is held at its exchange of the names; the lock file is then
  # replaced, so that run B gets the lock of a file that A never locked.
  # B must still wait for A's lock on the list, and say so, until A ends;
  # then its list is no longer under the name, and B starts over before it
  # writes anything from it: it opens its path file once.
  rm -rf "${CASE_DIR:?}"/*
  prepare 20
  own_files
  if PF=PA.TXT NF=NA.TXT hold first renameat2 1 "${FILTERS[@]}" -- L.LST /T3; then
    cp PICKLINE.LCK NEWLCK && mv NEWLCK PICKLINE.LCK
    PF=PB.TXT NF=NB.TXT run --background --log SECOND --under timeout 60 \
      strace -f -qq -o "$ROOT/second" -e trace=openat -- L.LST /T7
    local second=$RUN_PID deadline=$((SECONDS + 20))
    until grep -q 'waiting for' SECOND 2>/dev/null || [ $SECONDS -gt $deadline ]; do sleep 0.05; done
    grep -qx 'Pickline: waiting for "L.LST": another run, or another program, holds its lock' SECOND ||
      fail "the second run did not wait for the list: [$(cat -v SECOND)]"
    release first
    expect_rc 0
    wait "$second"
    RC=$?
    expect_rc 0
    grep -vxF -f L.LST "$SNAP/L.LST" >GONE
    printf '%s\r\n%s\r\n' "$(handed_out PA.TXT NA.TXT)" "$(handed_out PB.TXT NB.TXT)" >HANDED
    cmp -s <(sort GONE) <(sort HANDED) ||
      fail "gone [$(tr -d '\r' <GONE | tr '\n' '|')], handed out [$(tr -d '\r' <HANDED | tr '\n' '|')]"
    [ "$(grep -c '"PB.TXT"' "$ROOT/second")" = 1 ] ||
      fail "the second run opened its path file $(grep -c '"PB.TXT"' "$ROOT/second") times"
  fi

  begin_case "runs killed again and again leave nothing that stops the next"
  local kill_at round
  for kill_at in "pread64 2 20000" "openat 5 20"; do
    read -r call when lines <<<"$kill_at"
    row "killed at $call #$when, another user's run between"
    rm -rf "${CASE_DIR:?}"/*
    chgrp pickshare . && chmod 2775 .
    list L.LST "$lines"
    chown pickline-a:pickshare L.LST && chmod 664 L.LST
    list L.TXT 5 9001
    chown pickline-b:pickshare L.TXT && chmod 664 L.TXT
    : >PICKLINE.LCK && chown pickline-a:pickshare PICKLINE.LCK && chmod 660 PICKLINE.LCK
    cp L.LST "$SNAP/L.LST"
    for ((round = 1; round <= 11; round++)); do
      own_files
      hold killed "$call" "$when" "${FILTERS[@]}" -- L.LST /T2 || break
      kill_held killed
      PF=PB.TXT NF=NB.TXT run --under setpriv --reuid=pickline-b --regid=users --init-groups -- L.TXT /T1
      [ "$RC" = 0 ] || [ "$RC" = 1 ] || fail "round $round: the other user's run ended with $RC"
    done
    as_user pickline-a
    PF=P.TXT NF=N.TXT run --under "${AS[@]}" -- L.LST /T2
    expect_rc 0
    expect_minus L.LST "$SNAP/L.LST" "$(handed_out)"
    local left
    left=$(entries . | grep -cE '^L\.TM.$')
    [ "$left" -le 1 ] || fail "$left leftovers: $(entries . | tr '\n' ' ')"
  done
  row

  begin_case "ten power cuts in the middle of a walk on ext4: the next run goes on each time"
  if needs_own_mounts; then
    if mount_for_cut ext4 >"$ROOT/mount.log" 2>&1; then
      local top=$CASE_DIR cut walker
      CASE_DIR=$CUT_MOUNT/walk
      mkdir -p "$CASE_DIR" && cd "$CASE_DIR" || return
      list W.LST 400
      cp W.LST "$SNAP/W.LST"
      sync -f .
      for ((cut = 1; cut <= 10; cut++)); do
        row "cut $cut"
        (while PF=P.TXT NF=N.TXT run W.LST && [ "$RC" = 0 ]; do :; done) &
        walker=$!
        sleep "0.$((RANDOM % 4 + 1))"
        cut_power
        wait "$walker"
        remount_after_cut ext4
        run W.LST
        [ "$RC" = 0 ] || [ "$RC" = 1 ] || fail "exit $RC after the cut: $MSG"
        [ -z "$(sort W.LST | uniq -d)" ] || fail "a line stands twice in the list"
        ! grep -qvxF -f "$SNAP/W.LST" W.LST || fail "the list holds a line it never held"
      done
      row
      cd "$ROOT" && umount "$CUT_MOUNT"
      CUT_MOUNT=""
      CASE_DIR=$top
      cd "$CASE_DIR" || return
    else
      fail "cannot make or mount an ext4: $(cat "$ROOT/mount.log")"
    fi
  fi

  begin_case "a kernel that lets no user link a file without a name: the rewrite is named through /proc"
  # Kernels before 6.10 refuse AT_EMPTY_PATH to a process without
  # CAP_DAC_READ_SEARCH with ENOENT, as the first linkat is made to here.
  rm -rf "${CASE_DIR:?}"/*
  prepare 20
  run --under strace -f -qq -o "$ROOT/links" -e trace=linkat -e inject=linkat:error=ENOENT:when=1 -- L.LST /T2
  expect_rc 0
  check_promise
  grep -q '"/proc/self/fd/[0-9]*", [0-9]*<[^>]*>, "L.TMP", AT_SYMLINK_FOLLOW) = 0' "$ROOT/links" ||
    grep -q '"/proc/self/fd/[0-9]*", [0-9]*, "L.TMP", AT_SYMLINK_FOLLOW) = 0' "$ROOT/links" ||
    fail "no link through /proc: $(cat "$ROOT/links")"

  begin_case "a recorded leftover that a live run holds is left to it"
  # A record written just before its file was made, as a run on a file
  # system without nameless files writes it, and the file locked as a live
  # run holds its temporary file (a run of another machine, say): provably
  # a run's, but not a dead one's.
  rm -rf "${CASE_DIR:?}"/*
  list L.LST 5
  cp L.LST "$SNAP/L.LST"
  local marked='pickline lock file 1: runs on the lists of this folder take turns here\ntemporary 0 0 5:L.TMP\nproof 00ff\n'
  local mark='import os, sys; os.setxattr(sys.argv[1], "user.pickline.temporary", b"pickline 00ff L.TMP")'
  printf %b "$marked" >PICKLINE.LCK
  printf 'a live run writes this\r\n' >L.TMP
  python3 -c "$mark" L.TMP
  cp L.TMP "$SNAP/L.TMP"
  python3 -c '
import fcntl, os, sys, time
fd = os.open("L.TMP", os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1 << 62)
open("LOCKED", "w").close()
time.sleep(float(sys.argv[1]))' 20 &
  local live=$! tries
  for ((tries = 0; tries < 500; tries++)); do [ -e LOCKED ] && break; sleep 0.01; done
  run L.LST /T1
  expect_rc 0
  expect_same L.TMP "$SNAP/L.TMP"
  kill "$live" 2>/dev/null
  wait "$live" 2>/dev/null
  # Let go of, it goes with the next run; without the run's mark, or under
  # a record without the run's token, it stays.
  local kind
  for kind in "marked" "not marked" "recorded without a token"; do
    row "let go of, $kind"
    if [ "$kind" = "recorded without a token" ]; then
      printf 'pickline lock file 1: runs on the lists of this folder take turns here\ntemporary 0 0 5:L.TMP\n' >PICKLINE.LCK
    else
      printf %b "$marked" >PICKLINE.LCK
    fi
    rm -f L.TMP && printf 'a dead run wrote this\r\n' >L.TMP
    [ "$kind" = "not marked" ] || python3 -c "$mark" L.TMP
    cp L.TMP "$SNAP/L.TMP"
    run L.LST /T1
    expect_rc 0
    if [ "$kind" = marked ]; then
      expect_missing L.TMP
    else
      expect_same L.TMP "$SNAP/L.TMP"
    fi
  done
  row

  begin_case "a refused permission is said as what the user can mend"
  local trouble said
  for trouble in "a folder the user may not write" "the same, the lock file there already" \
      "a list whose group is not one of the user's" "a lock file that only its owner may use"; do
    row "$trouble"
    rm -rf "${CASE_DIR:?}"/*
    mkdir -m 755 dir
    list dir/L.LST 5
    chown pickline-a dir/L.LST
    case $trouble in
      "a folder the user may not write")
        said='Pickline error: cannot write in "dir": the folder is not writable; a run writes beside the list' ;;
      "the same, the lock file there already")
        : >dir/PICKLINE.LCK && chmod 666 dir/PICKLINE.LCK
        said='Pickline error: cannot write in "dir": the folder is not writable; a run writes beside the list' ;;
      "a list whose group is not one of the user's")
        chown pickline-a:root dir dir/L.LST && chmod 664 dir/L.LST
        said="Pickline error: cannot keep the group of \"dir/L.LST\": its group \"root\" is not one of yours; give it one of yours (chgrp), or copy the list without sudo" ;;
      "a lock file that only its owner may use")
        chgrp pickshare dir && chmod 2775 dir
        list dir/B.LST 5 101
        chown pickline-b:pickshare dir/B.LST && chmod 644 dir/B.LST
        chown pickline-a:pickshare dir/L.LST && chmod 664 dir/L.LST
        PF=dir/PB.TXT NF=dir/NB.TXT run --under setpriv --reuid=pickline-b --regid=users --init-groups -- dir/B.LST /T1
        expect_rc 0
        said="Pickline error: cannot lock \"dir/PICKLINE.LCK\": only its owner may use it: it was made for a list that only its owner may write; once the folder's lists are group-writable, its owner can open it to the group (chmod g+rw)" ;;
    esac
    cp dir/L.LST "$SNAP/L.LST"
    # The result files go where the user may write.
    chmod 777 "$CASE_DIR"
    PF=$CASE_DIR/P.TXT NF=$CASE_DIR/N.TXT run --under "${AS[@]}" -- dir/L.LST /T1
    expect_rc 101
    expect_msg "$said"
    expect_same dir/L.LST "$SNAP/L.LST"
  done
  row
  chmod 755 "$CASE_DIR"

  begin_case "a lock file that a power cut left with NUL bytes behind its header is used, not refused"
  rm -rf "${CASE_DIR:?}"/*
  list L.LST 5
  cp L.LST "$SNAP/L.LST"
  for kind in "header, pad, NUL bytes" "NUL bytes only" "a record cut mid-line"; do
    row "$kind"
    case $kind in
      "header, pad, NUL bytes")
        printf 'pickline lock file 1: runs on the lists of this folder take turns here\npad \n\0\0\0' >PICKLINE.LCK ;;
      "NUL bytes only") head -c 200 /dev/zero >PICKLINE.LCK ;;
      "a record cut mid-line")
        printf 'pickline lock file 1: runs on the lists of this folder take turns here\ntemporary 1 2 5:L.T' >PICKLINE.LCK ;;
    esac
    run L.LST
    expect_rc 0
    expect_minus L.LST "$SNAP/L.LST" "$(handed_out)"
    cp L.LST "$SNAP/L.LST"
    ! tr -d '\n -~' <PICKLINE.LCK | grep -q . || fail "the lock file still holds [$(cat -v PICKLINE.LCK)]"
  done
  row
}

# What only a co-user's record and timing stand behind: a file of the user's
# under a temporary-style name, which the user then changes, and the ten
# temporary names taken by a co-user's files.
unproven_files() {
  begin_case "a co-user's record, and the user's own change to the file it names, never make a run remove it"
  have_users || return
  as_user pickline-a
  local folder change how
  # The co-user writes the lock file in place; the token is the one the
  # user's list carries in its mark, which the group may read.
  local forge='import sys; f = open(sys.argv[1], "r+b"); f.truncate(); f.write(sys.argv[2].encode())'
  local token='import os, sys
try: print(os.getxattr(sys.argv[1], "user.pickline.temporary").split()[1].decode())
except OSError: print("0123456789abcdef")'
  for folder in 2775 3770; do
    for change in "appends to it" "saves it again" "changes its bits"; do
      for how in "by its name" "by its identity"; do
        row "$folder folder, named $how, the user $change"
        rm -rf "${CASE_DIR:?}"/shared
        mkdir shared && chgrp pickshare shared && chmod "$folder" shared
        list shared/L.LST 5
        chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
        PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" -- shared/L.LST /T1
        printf 'my notes\r\n' >shared/notes.tmp
        chown pickline-a:pickshare shared/notes.tmp && chmod 664 shared/notes.tmp
        local identity="0 0" record
        [ "$how" = "by its name" ] || identity=$(stat -c '%d %i' shared/notes.tmp)
        record="pickline lock file 1: runs on the lists of this folder take turns here"$'\n'
        record+="temporary $identity 9:notes.tmp"$'\n'"proof $(python3 -c "$token" shared/L.LST)"$'\n'
        setpriv --reuid=pickline-b --regid=users --init-groups \
          /usr/bin/python3 -c "$forge" shared/PICKLINE.LCK "$record"
        case $change in
          "appends to it") printf 'more\r\n' >>shared/notes.tmp ;;
          "saves it again") printf 'my notes, again\r\n' >shared/notes.tmp ;;
          "changes its bits") chmod 640 shared/notes.tmp ;;
        esac
        cp shared/notes.tmp "$SNAP/victim"
        PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" -- shared/L.LST /T1
        expect_rc 0
        expect_same shared/notes.tmp "$SNAP/victim"
      done
    done
  done
  row

  begin_case "a co-user's files under all ten temporary names in a sticky folder: the run takes a name nobody can guess, and their files stay"
  local name pick path
  for path in unnamed named; do
    rewrite_path "$path" || continue
    rm -rf "${CASE_DIR:?}"/shared
    mkdir shared && chgrp pickshare shared && chmod 3770 shared
    list shared/L.LST 5
    chown pickline-a:pickshare shared/L.LST && chmod 664 shared/L.LST
    cp shared/L.LST "$SNAP/L.LST"
    for name in L.TMP L.TM{1..9}; do
      printf 'their %s\r\n' "$name" >"shared/$name"
      chown pickline-b:pickshare "shared/$name" && chmod 644 "shared/$name"
    done
    (cd shared && for name in L.TMP L.TM?; do printf '%s ' "$name"; cat "$name"; done) >"$SNAP/theirs"
    for pick in 1 2 3; do
      row "rewrite made $path, run $pick"
      PF=shared/P.TXT NF=shared/N.TXT run --under "${AS[@]}" "${NAMED_REWRITE[@]}" -- shared/L.LST
      expect_rc 0
      expect_minus shared/L.LST "$SNAP/L.LST" "$(handed_out shared/P.TXT shared/N.TXT)"
      cp shared/L.LST "$SNAP/L.LST"
      cmp -s "$SNAP/theirs" <(cd shared && for name in L.TMP L.TM?; do printf '%s ' "$name"; cat "$name"; done) ||
        fail "the co-user's files changed"
      [ "$(entries shared | grep -cvxE 'L\.(LST|TMP|TM[1-9])|PICKLINE\.LCK|P\.TXT|N\.TXT')" = 0 ] ||
        fail "left [$(entries shared | tr '\n' ' ')]"
    done
  done
  NAMED_REWRITE=()
  row

  begin_case "a walked list's run killed just before the trade, or between it and the removal of the old list: the next run removes what stands under the temporary name"
  # The old list is the last run's rewrite, whose mark the run takes over
  # with its token instead of marking it again.
  local kill_at
  for kill_at in renameat2:1 unlinkat:1; do
    row "killed at ${kill_at/:/ #}"
    rm -rf "${CASE_DIR:?}"/*
    list L.LST 20
    run L.LST
    expect_rc 0
    grep -q '^proof [0-9a-f]*$' PICKLINE.LCK || fail "no token beside the list: [$(grep -v '^pad' PICKLINE.LCK | tr '\n' '|')]"
    cp L.LST "$SNAP/L.LST"
    run --under strace -f -qq -o /dev/null -e trace="${kill_at%:*}" \
      -e inject="${kill_at%:*}:signal=KILL:when=${kill_at#*:}" -- L.LST
    [ -e L.TMP ] || fail "nothing under L.TMP after the kill"
    run L.LST
    expect_rc 0
    expect_missing L.TMP
  done
  row
  chmod 755 "$CASE_DIR"
}

hostile_co_users
unproven_files
end_section
