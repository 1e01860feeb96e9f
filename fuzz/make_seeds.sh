#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/: a few
# small valid inputs and edge cases each. Audio seeds are made with sox, lame
# and flac from short test tones. Run once; its outputs are kept in the repo.
# Only the seed-* files are rewritten: inputs that a fuzzer found and that are
# kept for the regression tests (found-*) stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=$root/fuzz/corpus
for tool in sox lame flac python3; do
  command -v "$tool" >/dev/null || { echo "make_seeds: $tool is missing; run scripts/setup" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fresh() {  # fresh TARGET: the seed-* files of TARGET's corpus removed
  mkdir -p "$corpus/$1"
  find "$corpus/$1" -maxdepth 1 -type f -name 'seed-*' -delete
}

# ---- server frames: opcode and payload as the connection hands them over
fresh server_frame
python3 - "$corpus/server_frame" <<'PY'
import struct, sys
out = sys.argv[1]
def strm(cmd, fmt=b'm', size=b'?', rate=b'?', ch=b'?', endian=b'?', threshold=255, trans_period=2,
         trans_type=b'0', interval=0, port=0, ip=b'\0\0\0\0', request=b''):
    p = cmd + b'1' + fmt + size + rate + ch + endian + bytes([threshold, 0, trans_period]) + trans_type
    p += b'\0\0\0' + struct.pack('>IH', interval, port) + ip + request
    return b'strm' + p
def put(name, data):
    open(f'{out}/seed-{name}', 'wb').write(data)
put('strm-start-mp3', strm(b's', request=b'GET /stream.mp3?player=00:04:20:12:34:56 HTTP/1.0\r\n\r\n'))
put('strm-start-pcm', strm(b's', fmt=b'p', size=b'1', rate=b'3', ch=b'2', endian=b'0', port=9000,
                           ip=bytes([192, 168, 1, 20]), trans_type=b'1',
                           request=b'GET /stream.wav HTTP/1.0\r\nIcy-MetaData: 0\r\n\r\n'))
put('strm-start-flac', strm(b's', fmt=b'f', request=b'GET http://user:pw@10.0.0.5:9001/a.flac HTTP/1.0\r\n\r\n'))
put('strm-pause-interval', strm(b'p', interval=750))
put('strm-unpause-at', strm(b'u', interval=123000))
put('strm-stop', strm(b'q'))
put('strm-status', strm(b't', interval=0x12345678))
put('strm-short', b'strm' + b's1m')
put('audg', b'audg' + struct.pack('>ii', 64, 128) + b'\0' * 10)
put('audg-negative', b'audg' + struct.pack('>ii', -5, 1 << 30))
put('grfe-small', b'grfe' + b'\0\0\0\0' + bytes((i * 37) & 0xFF for i in range(1112)))
put('grfe-large', b'grfe' + b'\0\0\1\0' + bytes((i * 11) & 0xFF for i in range(1280)))
put('grfe-one-byte', b'grfe' + b'\0\0\0\0' + b'\x80')
put('grfb', b'grfb' + b'\0\x03')
put('grfb-off', b'grfb' + b'\xff\xff')
put('unknown-opcode', b'vers' + b'7.7.3')
put('too-short', b'st')
PY

# ---- HTTP response heads, with a little of the body behind them
fresh http_head
h=$corpus/http_head
printf 'HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 4096\r\n\r\n\xff\xfb\x90\x00' >"$h/seed-mp3"
printf 'HTTP/1.1 200 OK\r\nServer: test\r\nContent-Type: text/html\r\n\r\n<html>' >"$h/seed-text-to-close"
printf 'HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n' >"$h/seed-not-found"
printf 'ICY 200 OK\r\nicy-name: radio\r\nicy-metaint: 8192\r\n\r\n' >"$h/seed-icy"
printf 'HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\ncontent-length:  7 \r\nContent-Length: 9\r\n\r\nabcdefg' >"$h/seed-keep-alive"
printf 'HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\nX-Empty:\r\n: no name\r\n\r\n' >"$h/seed-odd-headers"
printf '   HTTP/1.0 3\r\n\r\n' >"$h/seed-short-status"
printf 'HTTP/1.0 200 OK\r\nContent-Type: audio/x-flac\r\n' >"$h/seed-unfinished"
printf '\r\n\r\n' >"$h/seed-empty-status"

# ---- sections files
fresh config_sections
c=$corpus/config_sections
printf '[Player]\r\nMacAddress=00:04:20:12:34:56\r\nServerAddress=192.168.1.2\r\nServerPort=3483\r\nPlaybackDeviceIndex=-1\r\nPlaybackDeviceName=Windows Default\r\nUseAudioDeviceFile=0\r\nFadeInMS=2000\r\nFadeOutMS=$7D0\r\nFadeInStartLevel=-40\r\nFadeOutEndLevel=-40\r\nEnableComPort=1\r\nComPort=3\r\n\r\n[Remote_Primary]\r\n0=00FF00FF\r\n16=00ff18e7\r\n\r\n[Remote_Secondary]\r\n3=rc5 3\r\n\r\n' >"$c/seed-settings"
printf 'dropped=before any section\n[ a ]\nkey = value \n KEY=again\n=no key\nflag\n[]\n[b]\r[A]\nx=1=2\n' >"$c/seed-merges-and-edges"
printf '[Player]\nServerPort=+2147483647\nFadeInMS=-2147483648\nFadeOutMS=$FFFFFFFF\nComPort=$\nX=2147483648\r\n[Player\nkey\x00after a NUL' >"$c/seed-numbers-and-nul"
printf '\xef\xbb\xbf[Spieler]\r\nSchl\xfcssel=Wert \xe4\r\n[[nested]]\r\n[x]y]\r\n  \t\r\n' >"$c/seed-bytes-above-127"

# ---- RIFF WAVE: PCM and the compressed formats of the decoder layer
fresh wave
w=$corpus/wave
sox -R -n -r 8000 -c 1 -b 16 "$w/seed-pcm16-mono.wav" synth 0.05 sine 440
sox -R -n -r 11025 -c 2 -b 8 "$w/seed-pcm8-stereo.wav" synth 0.04 sine 300 sine 500
sox -R -n -r 8000 -c 1 -e a-law "$w/seed-alaw.wav" synth 0.1 sine 440
sox -R -n -r 8000 -c 1 -e u-law "$w/seed-mulaw.wav" synth 0.1 sine 440
sox -R -n -r 8000 -c 1 -e ima-adpcm "$w/seed-ima-adpcm.wav" synth 0.2 sine 440
sox -R -n -r 8000 -c 2 -e ms-adpcm "$w/seed-ms-adpcm-stereo.wav" synth 0.1 sine 440 sine 660
sox -R -n -r 8000 -c 1 -e gsm-full-rate "$w/seed-gsm.wav" synth 0.2 sine 440
# Chunks the reader skips, an odd-sized one with its pad byte, before "fmt " and "data".
python3 - "$w" <<'PY'
import struct, sys
out = sys.argv[1]
fmt = struct.pack('<HHIIHH', 1, 1, 8000, 16000, 2, 16)
data = bytes((i * 13) & 0xFF for i in range(400))
body = b'WAVE' + b'LIST' + struct.pack('<I', 5) + b'INFO!' + b'\0'
body += b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'fact' + struct.pack('<I', 4) + b'\0' * 4
body += b'data' + struct.pack('<I', len(data)) + data + b'junk'
open(f'{out}/seed-extra-chunks.wav', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
# RIFF size 0 (a live stream) and a data chunk longer than what follows.
body = b'WAVE' + b'fmt ' + struct.pack('<I', 16) + fmt + b'data' + struct.pack('<I', 0x7FFFFFFF) + data
open(f'{out}/seed-unsized.wav', 'wb').write(b'RIFF' + struct.pack('<I', 0) + body)
PY

# MPEG Layer-3 frames in a WAVE file (format tag 0x55), decoded through the compression layer.
sox -R -n -r 44100 -c 2 -b 16 "$tmp/wav-mp3.wav" synth 0.1 sine 440 sine 660
lame --quiet -b 32 -t "$tmp/wav-mp3.wav" "$tmp/wav-mp3.mp3"
python3 - "$w" "$tmp/wav-mp3.mp3" <<'PY'
import struct, sys
out, mp3 = sys.argv[1], open(sys.argv[2], 'rb').read()
# MPEGLAYER3WAVEFORMAT: the wave format, then ID, flags, block size, frames a block, codec delay.
fmt = struct.pack('<HHIIHHH', 0x55, 2, 44100, 4000, 1, 0, 12) + struct.pack('<HIHHH', 1, 2, 104, 1, 1393)
body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'fact' + struct.pack('<I', 4) + struct.pack('<I', 4410)
body += b'data' + struct.pack('<I', len(mp3)) + mp3 + (b'\0' if len(mp3) & 1 else b'')
open(f'{out}/seed-mpeg-layer3.wav', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
PY

# ---- MPEG audio
fresh mp3
m=$corpus/mp3
sox -R -n -r 44100 -c 2 -b 16 "$tmp/tone44.wav" synth 0.12 sine 440 sine 660
sox -R -n -r 22050 -c 1 -b 16 "$tmp/tone22.wav" synth 0.2 sine 440
sox -R -n -r 8000 -c 1 -b 16 "$tmp/tone8.wav" synth 0.3 sine 440
lame --quiet -b 32 "$tmp/tone44.wav" "$m/seed-mpeg1-stereo.mp3"
lame --quiet -b 16 --tt title --ta artist --add-id3v2 "$tmp/tone22.wav" "$m/seed-mpeg2-id3v2.mp3"
lame --quiet -V 9 "$tmp/tone8.wav" "$m/seed-mpeg25-vbr.mp3"
lame --quiet -b 32 -t "$tmp/tone44.wav" "$m/seed-no-xing.mp3"
# A tag that claims more bytes than follow.
printf 'ID3\x04\x00\x00\x00\x00\x7f\x7f' | cat - "$m/seed-no-xing.mp3" | head -c 1500 >"$m/seed-tag-too-long.mp3"

# ---- FLAC
fresh flac
f=$corpus/flac
sox -R -n -r 44100 -c 2 -b 16 "$tmp/f16.wav" synth 0.05 sine 440 sine 660
sox -R -n -r 8000 -c 1 -b 8 "$tmp/f8.wav" synth 0.2 sine 440
sox -R -n -r 48000 -c 2 -b 24 -e signed -t raw "$tmp/f24.raw" synth 0.03 sine 440 sine 660
sox -R -n -r 16000 -c 1 -b 16 "$tmp/fsilent.wav" synth 0.5 sine 0 vol 0
flac --silent -f --blocksize=1152 --no-padding -o "$f/seed-16-stereo.flac" "$tmp/f16.wav"
flac --silent -f --no-seektable --no-padding -o "$f/seed-8-mono.flac" "$tmp/f8.wav"
flac --silent -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=24 --sample-rate=48000 \
  --blocksize=576 --padding=64 -o "$f/seed-24-stereo.flac" "$tmp/f24.raw"
flac --silent -f --no-padding -T "TITLE=quiet" -o "$f/seed-silence.flac" "$tmp/fsilent.wav"
# A stream without a sample count, as an encoder writing to a pipe leaves it.
cat "$tmp/f16.wav" | flac --silent --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 \
  --sample-rate=44100 --no-seektable --no-padding -o "$f/seed-unknown-length.flac" -

# ---- code lines from the remote device
fresh remote_lines
r=$corpus/remote_lines
printf '00FF0000\r00ff06f9\r' >"$r/seed-known-codes"
printf 'rc5 3\r\nRC5 6\r\n\x01\x02rc5 9\r' >"$r/seed-controls-and-lf"
printf 'unknown\r\r\r00FF0CF3' >"$r/seed-unknown-and-unfinished"
{ head -c 300 /dev/zero | tr '\0' 'x'; printf '\r00FF0000\r'; } >"$r/seed-overlong-line"

echo "make_seeds: written to $corpus"
du -sh "$corpus"/* 
