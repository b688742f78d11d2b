#!/usr/bin/env bash
# Makes the built-in sound cues (resources 126 to 137) as short mono MP3 files in this folder:
# a tone made with sox, for most cues followed by a word spoken by espeak-ng, encoded by lame.
# The output is committed; run this again only to change the sounds.
#
#   resources/sounds/make-sounds.sh
set -euo pipefail
cd "$(dirname "$0")"
for tool in sox lame espeak-ng; do
  command -v "$tool" >/dev/null || { echo "make-sounds: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

RATE=24000
export SOX_OPTS="-R -D"   # repeatable output: no dither, no random seed
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# tone <out.wav> <seconds> <wave> <frequency or sweep>: a short tone, faded in and out, at RATE mono.
tone() {
  sox -n -r $RATE -c 1 -b 16 "$1" synth "$2" "$3" "$4" fade t 0.005 0 0.02 gain -6
}

# speech <out.wav> <text>: one word or two, spoken quickly.
speech() {
  espeak-ng -v en-us -s 190 -a 120 -w "$TMP/raw.wav" "$2"
  sox "$TMP/raw.wav" -r $RATE -c 1 -b 16 "$1" silence 1 0.01 1% reverse silence 1 0.01 1% reverse gain -n -3
}

# cue <id> <name> <tone wav> [<text>]: tone, then the spoken text, as <id>_<name>.mp3.
cue() {
  local id=$1 name=$2 tonewav=$3 text=${4:-}
  local wav="$TMP/$id.wav"
  if [ -n "$text" ]; then
    speech "$TMP/speech-$id.wav" "$text"
    sox "$tonewav" "$TMP/gap.wav" "$TMP/speech-$id.wav" "$wav"
  else
    cp "$tonewav" "$wav"
  fi
  lame --quiet --noreplaygain -m m -b 48 "$wav" "${id}_${name}.mp3"
}

sox -n -r $RATE -c 1 -b 16 "$TMP/gap.wav" trim 0 0.04

tone "$TMP/up.wav"    0.09 sine 660:990      # rising blip
tone "$TMP/down.wav"  0.09 sine 990:660      # falling blip
tone "$TMP/c1.wav"    0.07 sine 880
tone "$TMP/c2.wav"    0.07 sine 1320
sox "$TMP/c1.wav" "$TMP/c2.wav" "$TMP/chime.wav"
tone "$TMP/on.wav"    0.12 sine 520
tone "$TMP/off.wav"   0.12 sine 390
tone "$TMP/a1.wav"    0.08 square 740
sox "$TMP/a1.wav" "$TMP/gap.wav" "$TMP/a1.wav" "$TMP/alert.wav"

cue 126 toggle_mute_global_on                 "$TMP/on.wav"    "all muted"
cue 127 toggle_mute_global_off                "$TMP/off.wav"   "all unmuted"
cue 128 set_mode_to_tap_open_mic_to_ptt       "$TMP/chime.wav" "tap, open mic"
cue 129 set_mode_to_manual_open_mic_to_ptt    "$TMP/chime.wav" "manual, open mic"
cue 130 set_mode_to_manual                    "$TMP/chime.wav" "manual"
cue 131 set_mode_to_tap                       "$TMP/chime.wav" "tap"
cue 132 set_mode_to_voice_activity            "$TMP/chime.wav" "voice activity"
cue 133 ptt_up                                "$TMP/down.wav"
cue 134 ptt_down                              "$TMP/up.wav"
cue 135 toggle_mute_on                        "$TMP/on.wav"    "muted"
cue 136 toggle_mute_off                       "$TMP/off.wav"   "unmuted"
cue 137 mic_inactive                          "$TMP/alert.wav" "microphone inactive"
