#!/usr/bin/env bash
# A small demo music folder made with ffmpeg: two tagged albums (one with embedded artwork, one
# with a cover file), a compilation, and an album without any tags.
# Usage: make-demo-music.sh <folder>
set -euo pipefail
dir=$1
mkdir -p "$dir"
ff() { ffmpeg -y -loglevel error "$@"; }
tone() { # output seconds frequency tags...
  local out=$1 secs=$2 freq=$3; shift 3
  ff -f lavfi -i "sine=frequency=$freq:duration=$secs" "$@" "$out"
}
ff -f lavfi -i "testsrc2=size=300x300:duration=1" -frames:v 1 "$dir/cover-a.png"
ff -f lavfi -i "mandelbrot=size=300x300" -frames:v 1 "$dir/cover-b.png"

# Album one: mp3 with embedded artwork.
a="$dir/Aurora Fields/Northern Lights"
mkdir -p "$a"
for i in 1 2 3; do
  titles=("" "Polar Morning" "Glass Harbour" "Slow Auroras")
  tone "$a/tmp.mp3" 6 $((300 + i * 40)) -c:a libmp3lame -metadata title="${titles[$i]}" \
    -metadata artist="Aurora Fields" -metadata album="Northern Lights" -metadata track="$i/3" -metadata date=2021
  ff -i "$a/tmp.mp3" -i "$dir/cover-a.png" -map 0 -map 1 -c copy -id3v2_version 3 \
    -metadata:s:v comment="Cover (front)" "$a/0$i ${titles[$i]}.mp3"
  rm "$a/tmp.mp3"
done

# Album two: flac with a cover file beside it.
b="$dir/The Lanterns/Paper Boats"
mkdir -p "$b"
for i in 1 2; do
  titles=("" "Harbour Lights" "Drift")
  tone "$b/0$i ${titles[$i]}.flac" 5 $((520 + i * 30)) -metadata title="${titles[$i]}" \
    -metadata artist="The Lanterns" -metadata album="Paper Boats" -metadata track="$i/2" -metadata date=2019
done
cp "$dir/cover-b.png" "$b/cover.png"

# A compilation.
c="$dir/Compilations/Summer Sampler"
mkdir -p "$c"
artists=("" "Aurora Fields" "June Parade" "Kite Season")
for i in 1 2 3; do
  tone "$c/0$i.m4a" 4 $((660 + i * 20)) -c:a aac -metadata title="Sampler Track $i" \
    -metadata artist="${artists[$i]}" -metadata album_artist="Various Artists" -metadata album="Summer Sampler" \
    -metadata track="$i/3" -metadata compilation=1 -metadata date=2023
done

# An album without tags: only the folder and file names say what it is.
u="$dir/Unknown Band/Basement Tapes"
mkdir -p "$u"
for i in 1 2; do
  tone "$u/0$i Untitled Idea $i.mp3" 4 $((200 + i * 50)) -c:a libmp3lame -map_metadata -1
done
rm -f "$dir/cover-a.png" "$dir/cover-b.png"
