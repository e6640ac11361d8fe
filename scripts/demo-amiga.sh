# The session of scripts/demo with GWS on an emulated Amiga as the workstation;
# sourced by scripts/demo --amiga once the cable and Glimbrel run (its
# helpers, $build, $work, $serve and the cleanup come from there).

hd="$work/amiga-hd"   # the Amiga's hard disk, DH0: (also SYS:)
mkdir -p "$hd/C" "$hd/Devs" "$hd/S" "$hd/out" "$hd/fetched" "$hd/tree/sub" "$work/home"
cp "$build/amiga/GWS" "$hd/C/GWS"
# The ROM has no serial.device: ours, loaded from DEVS:.
cp "$build/amiga/Devs/serial.device" "$hd/Devs/serial.device"
printf 'first line\nsecond line\n\nlast line\n' >"$hd/notes.txt"
head -c 65536 /dev/urandom >"$hd/tree/random.bin"
printf 'alpha\n' >"$hd/tree/a.txt"
printf 'deep\n' >"$hd/tree/sub/deep.txt"

# Each step: the GWS command line and the return code it should end with
# (10, ERROR, for a refusal).
steps=(
  "DIR|0"
  "CD DOCS|0"
  "DIR|0"
  "CD C:\\|0"
  "GET WELCOME.TXT DH0:|0"
  "PUT DH0:notes.txt NOTES.TXT TEXT|0"
  "PUT DH0:notes.txt NOTES.TXT NOREPLACE|10"
  "PUT DH0:tree|0"
  "GET TREE DH0:fetched|0"
  "MAKEDIR SCRATCH|0"
  "REMOVEDIR SCRATCH|0"
  "DELETE NOTES.TXT|0"
  "DIR|0"
  "QUIT|0"
)
# FailAt 21: a refusal (ERROR) must not end the script. Each command writes
# its output to out/N and its return code to out/N.rc.
{
  echo "FailAt 21"
  for i in "${!steps[@]}"; do
    echo "GWS >DH0:out/$i ${steps[$i]%|*}"
    echo "Echo >DH0:out/$i.rc \"\$RC\""
  done
} >"$hd/S/Startup-Sequence"

cat >"$work/amiga.fs-uae" <<EOF
[fs-uae]
amiga_model = A500
audio_driver = null
uae_cpu_speed = max
uae_cpu_cycle_exact = false
uae_cpu_compatible = false
automatic_input_grab = 0
initial_input_grab = 0
hard_drive_0 = $hd
serial_port = $work/ws-end
base_dir = $work/fs-uae
EOF

say "Booting the emulated Amiga (FS-UAE, its free built-in ROM, no window)"
note "Its hard disk is $hd; S/Startup-Sequence runs one GWS command a line."
note "The ROM writes its boot log to the serial port first; Glimbrel drops it"
note "each time its parameter exchange starts over, so GWS is heard at once."
HOME="$work/home" SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy DISPLAY= \
  fs-uae "$work/amiga.fs-uae" >"$work/fs-uae.log" 2>&1 &
emulator_pid=$!

# Waits for a step's return code while the emulator runs.
await_step() {
  local i=$1 tries
  for tries in $(seq 1200); do
    [ -s "$hd/out/$i.rc" ] && return 0
    kill -0 "$emulator_pid" 2>/dev/null ||
      die "the emulator ended early: $(tail -5 "$work/fs-uae.log")"
    sleep 0.1
  done
  die "GWS ${steps[$i]%|*} did not finish within two minutes"
}

for i in "${!steps[@]}"; do
  command=${steps[$i]%|*}
  want=${steps[$i]#*|}
  await_step "$i"
  printf '%s1.SYS:> GWS %s%s\n' "$bold" "$command" "$off"
  sed 's/^/   /' "$hd/out/$i"
  show_log
  got=$(tr -d '\r\n' <"$hd/out/$i.rc")
  [ "$got" = "$want" ] || die "GWS $command returned $got, expected $want"
  case "$command" in
    "GET WELCOME.TXT DH0:")
      [ "$(digest "$hd/WELCOME.TXT")" = "$(digest "$serve/WELCOME.TXT")" ] ||
        die "WELCOME.TXT on the Amiga differs"
      ok "WELCOME.TXT arrived byte for byte" ;;
    "PUT DH0:notes.txt NOTES.TXT TEXT")
      expected=$(sed 's/$/\r/' "$hd/notes.txt" | sha256sum | cut -d' ' -f1)
      [ "$(digest "$serve/NOTES.TXT")" = "$expected" ] ||
        die "NOTES.TXT on the DOS side is not the text with CR LF line ends"
      ok "on the DOS side every LF became CR LF" ;;
    *NOREPLACE)
      [ "$(digest "$serve/NOTES.TXT")" = "$expected" ] || die "the protected file changed"
      ok "refused (ERROR), and the file on the DOS side is untouched" ;;
    "PUT DH0:tree")
      [ "$(tree_digest "$serve/tree")" = "$(tree_digest "$hd/tree")" ] ||
        die "the tree on the DOS side differs"
      ok "the tree arrived intact" ;;
    "GET TREE DH0:fetched")
      [ "$(tree_digest "$hd/fetched/TREE")" = "$(tree_digest "$hd/tree")" ] ||
        die "the fetched tree differs"
      ok "fetched back intact, with the DOS side's short names" ;;
    "DELETE NOTES.TXT")
      [ ! -e "$serve/SCRATCH" ] && [ ! -e "$serve/NOTES.TXT" ] ||
        die "SCRATCH or NOTES.TXT is still there"
      ok "made, removed and deleted" ;;
  esac
done

for _ in $(seq 50); do
  kill -0 "$glimbrel_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$glimbrel_pid" 2>/dev/null && die "Glimbrel did not end after QUIT"
wait "$glimbrel_pid" || die "Glimbrel ended with a failure status"
glimbrel_pid=
show_log
ok "QUIT ended Glimbrel"

say "Switching the Amiga off"
kill -TERM "$emulator_pid"
wait "$emulator_pid" || true
emulator_pid=

printf '\n%sDemo finished: every step and every check passed.%s\n' "$green$bold" "$off"
