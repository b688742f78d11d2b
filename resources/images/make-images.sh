#!/usr/bin/env bash
# Makes the program's own images with ImageMagick, as PNG files in this folder: the window and
# state icons (resources 101 to 110, type ICON), the overlay's state icons (111 to 115), the
# views' small images (116 to 125) and the About view's five link images (140 to 144, type PNG).
# The output is committed; run this again only to change the images.
#
#   resources/images/make-images.sh
set -euo pipefail
cd "$(dirname "$0")"
command -v convert >/dev/null || { echo "make-images: convert is missing (scripts/install-deps.sh)" >&2; exit 1; }
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[ -r "$FONT" ] || { echo "make-images: $FONT is missing (fonts-dejavu-core)" >&2; exit 1; }

# Repeatable files: no time stamps, no extra chunks.
# png <out> <convert arguments...>
png() {
  local dst=$1
  shift
  convert "$@" -strip -define png:exclude-chunks=date,time +set date:create +set date:modify "PNG32:$dst"
}

GREY='#8a8f98' GREEN='#3fbf5f' RED='#e0443e' YELLOW='#f0c03a' PURPLE='#9b59d0' FG='#e8e8e8' DIM='#5a5a5a'

# mic <size> <circle colour> <out>: a microphone on a filled circle.
mic() {
  local s=$1 c=$2 dst=$3
  local k; k=$(awk "BEGIN{print $s/64}")
  local sc="scale $k,$k"
  png "$dst" -size "${s}x${s}" xc:none \
    -fill "$c" -draw "$sc circle 32,32 32,1" \
    -fill "$FG" -stroke none -draw "$sc roundrectangle 25,12 39,38 7,7" \
    -fill none -stroke "$FG" -strokewidth "$(awk "BEGIN{print 3.5*$k}")" \
    -draw "$sc arc 19,22 45,46 0,180" -draw "$sc line 32,46 32,52" -draw "$sc line 25,53 39,53" \
    -resize "${s}x${s}"
}

# dot <size> <colour> <out>: a badge.
dot() { png "$3" -size "$1x$1" xc:none -fill "$2" -stroke '#1b1b1b' -strokewidth 1 -draw "circle $(( $1 / 2 )),$(( $1 / 2 )) $(( $1 / 2 )),1"; }

# Window and tray icons (ICON 101 to 110).
mic 64 '#2d6cdf' 101_main.png
mic 64 "$GREY" 102_state_inactive.png
mic 64 "$YELLOW" 103_state_release_delay.png
mic 64 "$GREEN" 104_state_active.png
mic 64 "$RED" 105_state_muted.png
mic 64 "$PURPLE" 106_state_toggle_mute.png
dot 16 "$YELLOW" 107_badge_release_delay.png
dot 16 "$GREEN" 108_badge_active.png
dot 16 "$RED" 109_badge_muted.png
dot 16 "$PURPLE" 110_badge_toggle_mute.png

# Overlay state icons (PNG 111 to 115), 24 x 24.
mic 24 "$GREY" 111_overlay_idle.png
mic 24 "$GREEN" 112_overlay_active.png
mic 24 "$RED" 113_overlay_muted.png
mic 24 "$YELLOW" 114_overlay_release_delay.png
mic 24 "$PURPLE" 115_overlay_toggle_mute.png

# View images (PNG 116 to 125), 24 x 24, light strokes on nothing.
glyph() { local dst=$1 col=$2; shift 2; png "$dst" -size 24x24 xc:none -fill none -stroke "$col" -strokewidth 2.5 "$@"; }
glyph 116_search.png "$FG" -draw "circle 10,10 10,4" -draw "line 14.5,14.5 20,20"
glyph 117_arrow_right.png "$FG" -draw "polyline 9,5 16,12 9,19"
glyph 118_arrow_left.png "$FG" -draw "polyline 15,5 8,12 15,19"
glyph 119_arrow_up.png "$FG" -draw "polyline 5,15 12,8 19,15"
glyph 120_arrow_down.png "$FG" -draw "polyline 5,9 12,16 19,9"
glyph 121_move.png "$FG" -draw "line 5,7 19,7" -draw "line 5,12 19,12" -draw "line 5,17 19,17"
glyph 122_delete.png "$FG" -draw "line 6,6 18,18" -draw "line 18,6 6,18"
png 123_help.png -size 24x24 xc:none -fill none -stroke "$FG" -strokewidth 2 -draw "circle 12,12 12,2" \
  -stroke none -fill "$FG" -font "$FONT" -pointsize 15 -gravity center -annotate +0+0 '?'
glyph 124_move_disabled.png "$DIM" -draw "line 5,7 19,7" -draw "line 5,12 19,12" -draw "line 5,17 19,17"
glyph 125_delete_disabled.png "$DIM" -draw "line 6,6 18,18" -draw "line 18,6 6,18"

# Link images of the About view (PNG 140 to 144): a letter on a coloured disc.
mark() {
  png "$1" -size 24x24 xc:none -fill "$2" -draw "circle 12,12 12,1" \
    -fill white -font "$FONT" -pointsize 13 -gravity center -annotate +0+0 "$3"
}
mark 140_link_discord.png '#5865f2' D
mark 141_link_youtube.png '#e62117' Y
mark 142_link_x.png '#101010' X
mark 143_link_instagram.png '#c13584' I
mark 144_link_github.png '#333a44' G
