#!/usr/bin/env bash
# Decodes the bytes that protocol_saved_records wrote with protoc against the schema and
# compares protoc's text with the values each record was given.
#   protoc_decode.sh PROTOC PROTO_FILE FOLDER
# Fails on any difference, on any protoc diagnostic (a missing required field is only a
# warning to protoc), and when a record kind has no case at all.
set -u

protoc=$1
proto=$2
folder=$3
proto_dir=$(dirname "$proto")

if [[ ! -s "$folder/manifest" ]]; then
  echo "no manifest in $folder" >&2
  exit 1
fi

failures=0
checked=0
declare -A seen=()
while read -r message name; do
  [[ -z "$message" ]] && continue
  stem="$folder/$message.$name"
  actual=$("$protoc" --proto_path="$proto_dir" --decode="LeakRepair.$message" "$proto" \
             <"$stem.bin" 2>"$stem.stderr")
  status=$?
  if [[ $status -ne 0 || -s "$stem.stderr" ]]; then
    echo "FAIL $message.$name: protoc exit $status: $(cat "$stem.stderr")" >&2
    failures=$((failures + 1))
  elif ! diff -u "$stem.expected" <(printf '%s\n' "$actual") >&2; then
    echo "FAIL $message.$name: decoded text differs (above)" >&2
    failures=$((failures + 1))
  else
    echo "ok   $message.$name ($(stat -c %s "$stem.bin") bytes)"
  fi
  checked=$((checked + 1))
  seen[$message]=1
done <"$folder/manifest"

for message in INDATA_HEADER INDATA_SETWINDOWSUPDATESTATE INDATA_SETPREDOWNLOAD; do
  if [[ -z "${seen[$message]:-}" ]]; then
    echo "FAIL no case for $message" >&2
    failures=$((failures + 1))
  fi
done

echo "$checked decoded, $failures failed"
[[ $failures -eq 0 ]]
